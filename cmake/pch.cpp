// Compiles the precompiled header once; see src/CMakeLists.txt.
