// Compiled only so that the shared precompiled header of the test programs is built.
