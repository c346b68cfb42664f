# SPDX-License-Identifier: BSD-2-Clause
# bash completion for glean
#
# Self-contained: it needs nothing from the bash-completion package, so it
# also works when sourced by hand.

_glean_options='-a -e -f -h -n -o -t -V -v
--all --bytes= --encoding= --help --print-file-name --radix= --version'

# Prints the option whose argument the word `$1` still waits for: the last
# letter of a cluster of short options, or a long option or its prefix.
_glean_pending_option()
{
    local word=$1 i
    case $word in
    --?*)
        local name
        for name in --bytes --encoding --radix; do
            if [[ $name == "$word"* ]]; then
                printf '%s\n' "$name"
                return
            fi
        done
        ;;
    -?*)
        for ((i = 1; i < ${#word}; i++)); do
            case ${word:i:1} in
            e | n | t)
                ((i == ${#word} - 1)) && printf '%s\n' "-${word:i:1}"
                return
                ;;
            esac
        done
        ;;
    esac
}

_glean()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && break
    done
    local options_ended=
    ((i < COMP_CWORD)) && options_ended=yes

    # "--encoding=l" is split into "--encoding", "=" and "l" when "=" is in
    # COMP_WORDBREAKS, and left whole (its replies then keep the prefix)
    # when it is not.
    local option='' value=$cur prefix=''
    if [[ -z $options_ended ]]; then
        if [[ $cur == = ]]; then
            option=$(_glean_pending_option "$prev")
            value=
        elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
            option=$(_glean_pending_option "${COMP_WORDS[COMP_CWORD - 2]}")
        elif [[ $cur == --*=* ]]; then
            option=$(_glean_pending_option "${cur%%=*}")
            prefix=${cur%%=*}=
            value=${cur#*=}
        else
            option=$(_glean_pending_option "$prev")
        fi
    fi

    local words=
    case $option in
    -e | --encoding) words=$'s\nS\nb\nl\nB\nL' ;;
    -t | --radix) words=$'d\no\nx' ;;
    -n | --bytes)
        COMPREPLY=()
        return
        ;;
    esac
    if [[ -n $words ]]; then
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$words" -- "$value")
        return
    fi

    if [[ -z $options_ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_glean_options" -- "$cur")
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return
    fi

    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _glean glean
