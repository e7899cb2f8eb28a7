// Owner of the test programs' shared precompiled header; runs no test.
