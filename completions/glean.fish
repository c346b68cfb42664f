# SPDX-License-Identifier: BSD-2-Clause
# fish completion for glean

complete -c glean -s a -l all -d 'Scan each file whole, even an ELF object'
complete -c glean -s e -l encoding -x -d 'Read the input in this encoding' -a "
s\t'7-bit one-byte units (the default)'
S\t'8-bit one-byte units'
b\t'16-bit big-endian units'
l\t'16-bit little-endian units'
B\t'32-bit big-endian units'
L\t'32-bit little-endian units'"
complete -c glean -s f -l print-file-name -d 'Print the name of the input before each run'
complete -c glean -s h -l help -d 'Print the help text and exit'
complete -c glean -s n -l bytes -x -d 'Print only the runs of at least N units'
complete -c glean -s o -d 'Print the offset of each run in octal'
complete -c glean -s t -l radix -x -d 'Print the offset of each run in this radix' -a "
d\tdecimal
o\toctal
x\thexadecimal"
complete -c glean -s V -s v -l version -d 'Print the version line and exit'
