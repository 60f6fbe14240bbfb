# Sourced by tools/run-camera.sh: what its command line asks of imageeffect-camera.
#
#   defaults_give_way HELP ARG...
# succeeds when the script's default plug-ins have no place in the command: the arguments
# name a plug-in (a word that is neither an option nor an option's value, or any word after
# "--"), or ask for no run at all (--list, --help, --version). Which options take a value is
# read from the camera's own --help (HELP), whose option lines show it ("  -i, --input FILE",
# "      --size WxH"), so the answer stays right as the camera gains options.
defaults_give_way() {
    local help="$1"
    shift
    local valued=" " line
    local pattern='^ +(-([A-Za-z0-9]), )?--([a-z0-9-]+) ([A-Z][^ ]*)( |$)'
    while IFS= read -r line; do
        if [[ $line =~ $pattern ]]; then
            valued+="--${BASH_REMATCH[3]} "
            if [ -n "${BASH_REMATCH[2]}" ]; then valued+="-${BASH_REMATCH[2]} "; fi
        fi
    done <<< "$help"

    local arg i letter
    while [ "$#" -gt 0 ]; do
        arg="$1"
        shift
        case "$arg" in
            --) [ "$#" -gt 0 ] && return 0
                return 1 ;;
            --list | --help | -h | --version) return 0 ;;
            --*=*) ;;
            --*) [[ $valued == *" $arg "* ]] && shift ;;
            -?*)
                # A cluster of short options ("-vn" "5", "-n5"): the first that takes a
                # value takes the rest of the word, or the next word.
                for ((i = 1; i < ${#arg}; i++)); do
                    letter="-${arg:i:1}"
                    if [[ $valued == *" $letter "* ]]; then
                        [ $((i + 1)) -eq ${#arg} ] && shift
                        break
                    fi
                done ;;
            *) return 0 ;;
        esac
    done
    return 1
}
