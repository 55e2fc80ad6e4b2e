// Compiles the test programs' shared precompiled header; nothing of its own.
