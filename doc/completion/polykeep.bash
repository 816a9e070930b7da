# bash completion for polykeep: its commands, their options, and the values
# of the options that take a fixed set. Needs nothing but bash itself; where
# nothing fixed fits, bash completes file names.

_polykeep() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="import export list backup restore-backup repair send-bank seq edit erase history undo redo diff similar duplicates categorise help"
    local everywhere="--library --color="

    # The command word: the first word that is neither an option nor the
    # folder after --library.
    local i command="" sub=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --library) ((i++)) ;;
            =) ((i++)) ;; # bash splits --color=never into three words
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${COMP_WORDS[i]}
                elif [[ $command == seq && -z $sub ]]; then
                    sub=${COMP_WORDS[i]}
                fi
                ;;
        esac
    done

    # "=" breaks words in bash (COMP_WORDBREAKS): after --color= the word
    # being completed is "=" itself, then the value after it.
    if [[ $prev == --color && $cur == = ]]; then
        COMPREPLY=(never auto always)
        return
    fi
    if [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --color ]]; then
        COMPREPLY=($(compgen -W "never auto always" -- "$cur"))
        return
    fi

    case $prev in
        --library)
            # bash's own folder completion quotes blanks and adds the slash
            compopt -o dirnames 2>/dev/null
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "syx json csv" -- "$cur"))
            return
            ;;
        --channel)
            COMPREPLY=($(compgen -W "$(echo {1..16})" -- "$cur"))
            return
            ;;
        -o | --output | --catalogue | --instrument | --description | --search)
            return # a file name or a text: bash's own completion
            ;;
    esac
    if [[ $cur == --color=* ]]; then
        COMPREPLY=($(compgen -P "--color=" -W "never auto always" -- "${cur#--color=}"))
        return
    fi

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$everywhere --help --version --list-midi" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    local options=""
    case $command in
        import) options="--instrument --description" ;;
        export) options="--instrument --search --format --channel -o --output --catalogue --force" ;;
        list) options="--instrument --search --json" ;;
        restore-backup | repair) options="--yes" ;;
        send-bank) options="--instrument --channel" ;;
        edit) options="--search --all --instrument --description" ;;
        erase) options="--search --all" ;;
        history) options="--json -n" ;;
        diff) options="--json --search" ;;
        similar) options="--json --search -n" ;;
        duplicates) options="--json --within" ;;
        categorise) options="--json --apply" ;;
        help)
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return
            ;;
        seq)
            case $sub in
                "")
                    COMPREPLY=($(compgen -W "export import" -- "$cur"))
                    return
                    ;;
                export) options="-o --output --force" ;;
                import) options="--channel --replace" ;;
            esac
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $everywhere --help" -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    fi
}

complete -o default -F _polykeep polykeep
