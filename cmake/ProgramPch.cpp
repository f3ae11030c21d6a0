// Holds the precompiled header that the toolkit's programs reuse; the
// program itself is never built into the product or run.
int main() { return 0; }
