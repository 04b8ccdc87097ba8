// tarnwick-core: the mesh node. Its start-up (command line, configuration sources, instances) is not built yet,
// so the program exits at once with success; the areas it will run are the tarnwick_<area> libraries beside it.

int main() { return 0; }
