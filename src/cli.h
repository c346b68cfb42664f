// SPDX-License-Identifier: BSD-2-Clause
// The front end.
#ifndef GLEAN_CLI_H
#define GLEAN_CLI_H

int glean_main(int argc, char **argv);
const char *invocation_name();

#endif
