# Bash completion of the imageeffect programs: imageeffect-camera, imageeffectd, imageeffect
# and imageeffect-check. Installed once under each program's name, so that bash-completion
# loads it for whichever is completed first. The options come from each program's own --help;
# plug-in names from the libplugin_<name>.so files of the folders the program searches.

# The plug-in names in the --plugin-dir (-P) folders of the line and the program's own folder.
_imageeffect_plugin_names()
{
    local program=$1 dirs=() i
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        case ${words[i]} in
            --plugin-dir | -P) dirs+=("${words[i + 1]}") ;;
            --plugin-dir=*) dirs+=("${words[i]#--plugin-dir=}") ;;
        esac
    done
    local bin
    bin=$(command -v -- "$program" 2>/dev/null) &&
        dirs+=("$(dirname -- "$(readlink -f -- "$bin")")/../lib/imageeffect/plugins")
    local dir file
    for dir in "${dirs[@]}"; do
        for file in "$dir"/libplugin_*.so; do
            [[ -e $file ]] || continue
            file=${file##*/libplugin_}
            printf '%s\n' "${file%.so}"
        done
    done
}

_imageeffect_camera()
{
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        -i | --input | --video | --preview-snapshot) _filedir; return ;;
        -o | --output | -P | --plugin-dir) _filedir -d; return ;;
        -f | --format) COMPREPLY=($(compgen -W 'nv21 rgba' -- "$cur")); return ;;
        -s | --set | -n | --frames | --start | --size | --save-every | --dump-args | \
            --quality | --background | --probe-timeout) return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    else
        COMPREPLY=($(compgen -W '$(_imageeffect_plugin_names "$1")' -- "$cur"))
    fi
}

_imageeffectd()
{
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        -i | --input | --permissions | --socket) _filedir; return ;;
        --plugin-dir | --output) _filedir -d; return ;;
        --death-scope) COMPREPLY=($(compgen -W 'app all' -- "$cur")); return ;;
        --size | --fps | --quality | --isolate) return ;;
    esac
    $split && return
    COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
}

_imageeffect()
{
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        --socket) _filedir; return ;;
        --timeout | --trust-uid) return ;;
    esac
    $split && return
    # The first word that is not an option (nor an option's value) is the command.
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --socket | --timeout | --trust-uid) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'load set get type unload mode dump list' -- "$cur"))
        fi
        return
    fi
    case $command in
        load | set | get | type | unload | list)
            if [[ $cur == -* ]]; then
                case $command in
                    load) COMPREPLY=($(compgen -W '--set --stay' -- "$cur")) ;;
                    list) COMPREPLY=($(compgen -W '--json' -- "$cur")) ;;
                esac
            else
                # The daemon's folders are its own: the names that come with the programs.
                COMPREPLY=($(compgen -W '$(_imageeffect_plugin_names imageeffectd)' -- "$cur"))
            fi
            ;;
        dump) COMPREPLY=($(compgen -W '-v --unreachable --stats --list --json' -- "$cur")) ;;
    esac
}

_imageeffect_check()
{
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        --device-libs) _filedir; return ;;
        --plugin-dir) _filedir -d; return ;;
        --only | --budget | --budget-frames | --timeout) return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
    else
        _filedir so
        COMPREPLY+=($(compgen -W '$(_imageeffect_plugin_names "$1")' -- "$cur"))
    fi
}

complete -F _imageeffect_camera imageeffect-camera
complete -F _imageeffectd imageeffectd
complete -F _imageeffect imageeffect
complete -F _imageeffect_check imageeffect-check
