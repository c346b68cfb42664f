#include <cstdlib>

#include "glean.h"

int main(int argc, char **argv)
{
    exit(glean_main(argc, argv));
}
