// An unsigned library the tests load into a signed program with LD_PRELOAD: its mere
// presence must make the program count as unsigned. It does nothing.

extern "C" int qvdPreloadProbe() {
    return 42;
}
