/* Stands in for a package whose program needs a shared library the machine
   lacks: the loader ends it before main runs. */
int KeltoProbeMissing(void);

int main(void) { return KeltoProbeMissing(); }
