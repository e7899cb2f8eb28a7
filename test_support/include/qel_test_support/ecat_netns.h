// Private network namespace for tests that put frames on veth pairs or TAP
// interfaces: nothing they send can leave the test process's own namespace.
#ifndef QEL_TEST_SUPPORT_ECAT_NETNS_H
#define QEL_TEST_SUPPORT_ECAT_NETNS_H

#include <string>

// Moves the process into a namespace of its own (once; call before threads
// are started) with loopback up. Empty on success, else why it is impossible,
// for GTEST_SKIP.
std::string EcatTestEnterPrivateNetns();

// Moves the process into a network namespace of its own (root) or a user
// and network namespace (others, where that is allowed), with loopback up and a veth pair `end`-`peer` up. Once;
// call before threads are started. Empty on success, else why it is
// impossible, for GTEST_SKIP.
std::string EcatTestEnterVethNamespace(const char* end, const char* peer);

// Writes text into the file at path, made or emptied first; false when
// that fails.
bool EcatTestWriteFile(const std::string& path, const std::string& text);

// Runs a shell command (ip, for example) inside the namespace; its exit
// status, standard output in *output when given.
int EcatTestRun(const std::string& command, std::string* output = nullptr);

// A raw packet socket for every EtherType bound to interface name, or -1.
int EcatTestPacketSocket(const char* name);

#endif
