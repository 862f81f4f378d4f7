// The fake Orvalis server as a program of its own (for the demo and for
// process-level tests). Filled in with the server itself.
int main() { return 0; }
