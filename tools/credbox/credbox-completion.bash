# bash completion for credbox, the libkacredbox certificate store tool.
# Commands, their options, files where a command takes a file, and stored
# identifiers (from 'credbox list --json') where it takes an ID: with or
# without braces, as typed; supplicant-config is offered client
# certificates only. Pending requests (from 'credbox list --pending --json')
# for remove and --request.

# A word as the shell will hand it to the program: quotes and backslashes
# removed, a leading unquoted ~ expanded.
_credbox_dequote() {
    local word=$1 out="" quote="" c i
    if [[ $word == "~" || $word == "~/"* ]]; then
        out=$HOME
        word=${word:1}
    fi
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=""
            elif [[ $c == '\' && ${word:i+1:1} == [\"\\\$\`] ]]; then
                out+=${word:i+1:1}
                ((i++))
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == '\' ]]; then
            out+=${word:i+1:1}
            ((i++))
        else
            out+=$c
        fi
    done
    printf '%s' "$out"
}

# The words before the cursor: sets _credbox_store (the --store value, or
# empty) and _credbox_command (the command's index in COMP_WORDS, or 0).
# --store DIR, --store=DIR and --store = DIR (bash splits at '=') count alike.
_credbox_scan() {
    _credbox_store=""
    _credbox_command=0
    local i word value
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --store | --wait)
                if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then ((i++)); fi
                ((i++))
                value=${COMP_WORDS[i]}
                ;;
            --store=* | --wait=*)
                value=${word#*=}
                word=${word%%=*}
                ;;
            -*) continue ;;
            *)
                _credbox_command=$i
                return
                ;;
        esac
        if [[ $word == --store && $i -lt $COMP_CWORD ]]; then _credbox_store=$(_credbox_dequote "$value"); fi
    done
}

# 'credbox list --json' with the options given ($@) on the store chosen on
# the command line so far. The store lock is never waited for (--wait 0),
# and a --store that is no directory gives nothing.
_credbox_list() {
    local program store=()
    program=$(_credbox_dequote "${COMP_WORDS[0]}")
    if [[ -n $_credbox_store ]]; then
        [[ -d $_credbox_store ]] || return
        store=(--store "$_credbox_store")
    fi
    "$program" "${store[@]}" --wait 0 list --json "$@" 2>/dev/null </dev/null
}

# The stored identifiers, without braces; $1 is a --type, or empty.
_credbox_ids() {
    local type=()
    if [[ -n $1 ]]; then type=(--type "$1"); fi
    _credbox_list "${type[@]}" | sed -n 's/.*"id": *"{\([0-9A-F-]*\)}".*/\1/p'
}

# The pending requests' identifiers.
_credbox_requests() {
    _credbox_list --pending | sed -n 's/.*"id": *"\(req-[0-9a-f]*\)".*/\1/p'
}

# COMPREPLY from compgen, one word a line, so that names with blanks stay whole.
_credbox_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_credbox() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --option=VALUE, which bash splits into --option, '=' and VALUE.
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    local commands="list show add-ca add-client verify export check remove dirs usage supplicant-config request enroll renew help"
    local global="--store --wait --verbose --json -h --help --version"
    local passwords="--password-file --password-stdin --no-password"

    _credbox_scan
    local command=""
    if ((_credbox_command > 0)); then command=${COMP_WORDS[_credbox_command]}; fi

    case $prev in
        --store)
            _credbox_reply -d -- "$cur"
            return
            ;;
        --secret | --server-ca)
            _credbox_reply -f -- "$cur"
            return
            ;;
        --password-file | --pkcs12 | -o | --output)
            if [[ $prev != --pkcs12 || $command != export ]]; then
                _credbox_reply -f -- "$cur"
                return
            fi
            ;;
        --wait | --expiring-within | --expiring | --identity | --ssid | --domain-suffix-match | --hostname | \
            --pkcs12-max-iterations | --subject | --san | --server | --reference | --timeout | --due | --exec)
            return
            ;;
        --format)
            _credbox_reply -W "wpa_supplicant networkmanager" -- "$cur"
            return
            ;;
        --key)
            _credbox_reply -W "ec-p256 rsa-2048 rsa-3072" -- "$cur"
            return
            ;;
        --request)
            _credbox_reply -W "$(_credbox_requests)" -- "$cur"
            return
            ;;
        --type)
            _credbox_reply -W "ca client" -- "$cur"
            return
            ;;
        --purpose)
            _credbox_reply -W "client server" -- "$cur"
            return
            ;;
        --request-type)
            _credbox_reply -W "ir cr p10cr kur" -- "$cur"
            return
            ;;
        --cert)
            _credbox_reply -W "$(_credbox_ids)" -- "$cur"
            return
            ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            _credbox_reply -W "$global" -- "$cur"
        else
            _credbox_reply -W "$commands" -- "$cur"
        fi
        return
    fi

    local options="" operands="" type=""
    case $command in
        list) options="--json --wide --expiring-within --type --expiring --pending" ;;
        show) options="--json --expiring-within"; operands=ids ;;
        add-ca) options="--pkcs12-max-iterations --allow-duplicate --json $passwords"; operands=files ;;
        add-client)
            options="--pkcs12 --pkcs12-max-iterations --import-cas --request --allow-duplicate --json $passwords"
            operands=files
            ;;
        verify) options="--purpose --hostname --json"; operands=files ;;
        export) options="--der --bundle --pkcs12 -o --output --password-file --password-stdin"; operands=ids ;;
        check) options="--json --repair --dry-run" ;;
        remove) options="--expired"; operands=pending ;;
        dirs | usage) options="--json" ;;
        supplicant-config)
            options="--identity --ssid --domain-suffix-match --format --wired -o --output"
            operands=ids
            type=client
            ;;
        request) options="--subject --san --key --output -o --json" ;;
        help) operands=commands ;;
        enroll)
            options="--server --secret --reference --cert --subject --san --key --request --request-type"
            options+=" --server-ca --timeout --json"
            ;;
        renew) options="--server --request-type --request --due --server-ca --timeout --exec"; operands=ids ;;
    esac

    if [[ $cur == -* ]]; then
        _credbox_reply -W "$options --verbose --help" -- "$cur"
    elif [[ $operands == files ]]; then
        _credbox_reply -f -- "$cur"
    elif [[ $operands == commands ]]; then
        _credbox_reply -W "$commands" -- "$cur"
    elif [[ $operands == ids || $operands == pending ]]; then
        local ids
        ids=$(_credbox_ids "$type")
        if [[ $cur == "{"* ]]; then ids=$(sed 's/.*/{&}/' <<<"$ids"); fi
        if [[ $operands == pending ]]; then ids+=$'\n'$(_credbox_requests); fi
        _credbox_reply -W "$ids" -- "$cur"
    fi
} &&
    complete -o filenames -F _credbox credbox
