// Compiled only so that the shared precompiled header of the libraries is built.
