/*
 * Hands control to install::run, whose result becomes the exit code.
 */
#include "installer.h"

int main() { return install::run(); }
