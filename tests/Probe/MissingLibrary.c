/* A library that the updater's tests build but never install where the
   loader looks: a program linked against it cannot start. */
int KeltoProbeMissing(void) { return 0; }
