#include "Console/NodeProcess.cpp"  // the runner the entry tests use
