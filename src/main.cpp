#include <cstdlib>

#include "cli.h"

int main(int argc, char **argv)
{
    exit(glean_main(argc, argv));
}
