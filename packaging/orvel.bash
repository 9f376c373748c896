# bash completion for orvel                                  -*- shell-script -*-
#
# orvel reads the command word first and options only after it, with one or two dashes
# (-site app, --site=app); booleans take a value only after "=". Parsing stops at the first
# word that is not an option, at a lone "-" and after "--", so nothing is offered past those.

_orvel() {
    local commands="init verify setup maps pull-schedules help legal doctor version"
    local text_options="pin path mode site format"
    local bool_options="http log split skip_tls sim json dry-run"

    # The words are taken from the line itself rather than COMP_WORDS, which bash splits at "="
    # and ":" as COMP_WORDBREAKS says.
    local -a words
    _orvel_split "${COMP_LINE:0:COMP_POINT}"
    local count=${#words[@]}
    local cur=${words[count - 1]}
    COMPREPLY=()

    if ((count == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return 0
    fi
    ((count > 2)) || return 0

    # Walk the words between the command and the cursor as the parser would.
    local i word name expects=""
    for ((i = 2; i < count - 1; i++)); do
        word=${words[i]}
        if [[ -n $expects ]]; then
            expects=""
            continue
        fi
        case $word in
        - | -- | [!-]*) return 0 ;;
        -*=*) ;;
        -*)
            name=${word#-}
            name=${name#-}
            [[ " $text_options " == *" $name "* ]] && expects=$name
            ;;
        esac
    done

    if [[ -n $expects ]]; then
        _orvel_values "$expects" "$cur"
        return 0
    fi

    case $cur in
    -*=*)
        name=${cur%%=*}
        name=${name#-}
        name=${name#-}
        local value=${cur#*=}
        _orvel_values "$name" "$value"
        # Without "=" among the word breaks, bash replaces the whole word.
        if [[ $COMP_WORDBREAKS != *=* ]]; then
            local k
            for k in "${!COMPREPLY[@]}"; do
                COMPREPLY[k]=${cur%%=*}=${COMPREPLY[k]}
            done
        fi
        ;;
    -*)
        local candidates="" o
        for o in $text_options $bool_options; do
            candidates+=" -$o --$o="
        done
        mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
        # A lone "--name=" waits for its value, so no space goes after it.
        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        ;;
    esac
    return 0
}

# Splits a command line into the caller's array words as the shell will read it: blanks separate
# words except inside quotes or after a backslash, and the quoting is removed ("my\ maps" and
# "'my maps'" are one word, my maps). The last element is the word at the end of the line, empty
# after a blank.
_orvel_split() {
    local line=$1 word="" quote="" started="" c i
    words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then
                quote=""
            elif [[ $quote == '"' && $c == '\' && ${line:i+1:1} == [\\\$\`\"] ]]; then
                ((i++))
                word+=${line:i:1}
            else
                word+=$c
            fi
        elif [[ $c == '\' ]]; then
            ((i++))
            word+=${line:i:1}
            started=1
        elif [[ $c == [\"\'] ]]; then
            quote=$c
            started=1
        elif [[ $c == [[:space:]] ]]; then
            [[ -n $started ]] && words+=("$word")
            word=""
            started=""
        else
            word+=$c
            started=1
        fi
    done
    words+=("$word")
}

# Files and directories that start with the given text, one candidate per element whatever
# characters the names hold. A leading ~ or ~user stays as typed in the candidates; readline
# quotes them and marks directories.
_orvel_paths() {
    local cur=$1 tilde="" home=""
    if [[ $cur == \~* ]]; then
        tilde=${cur%%/*}
        if [[ $cur != */* ]]; then
            mapfile -t COMPREPLY < <(compgen -P '~' -u -- "${tilde#\~}")
            return
        fi
        if [[ $tilde == "~" ]]; then
            home=$HOME
        else
            home=$(getent passwd "${tilde#\~}" 2>/dev/null | cut -d: -f6)
        fi
        [[ -n $home ]] || return
        cur=$home${cur#"$tilde"}
    fi
    # The caller's glob settings stay as they were.
    local restore
    restore=$(shopt -p nullglob failglob; [[ $- == *f* ]] && echo "set -f")
    shopt -s nullglob
    shopt -u failglob
    set +f
    local -a found=("$cur"*)
    eval "$restore"
    local f
    for f in "${found[@]}"; do
        [[ -n $tilde ]] && f=$tilde${f#"$home"}
        COMPREPLY+=("$f")
    done
}

# The values an option takes: files for path, nothing to offer for pin and site.
_orvel_values() {
    local name=$1 cur=$2
    case $name in
    mode) mapfile -t COMPREPLY < <(compgen -W "up down" -- "$cur") ;;
    format) mapfile -t COMPREPLY < <(compgen -W "json smach" -- "$cur") ;;
    http | log | split | skip_tls | sim | json | dry-run)
        mapfile -t COMPREPLY < <(compgen -W "true false" -- "$cur")
        ;;
    path)
        compopt -o filenames 2>/dev/null
        _orvel_paths "$cur"
        ;;
    esac
}

complete -F _orvel orvel
