// Stand-in of the system's extended-attribute tool: the updater only removes the quarantine attribute, which
// nothing here sets, so every form succeeds without doing anything.

int main() { return 0; }
