/* OS layer: includes nothing of the master. */
