// Holds the precompiled header that every test program reuses; the program
// itself is never built into the product or run.
