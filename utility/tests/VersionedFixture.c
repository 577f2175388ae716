/* A shared library whose only purpose is to carry a version section for the version tests. */
int tavix_versioned_fixture(void) { return 42; }
