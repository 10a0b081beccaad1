# bash completion for credbox, the libkacredbox certificate store tool.
# Commands, their options, files where a command takes a file, and stored
# identifiers (from 'credbox list --json') where it takes an ID, and pending
# requests (from 'credbox list --pending --json') for remove and --request.

_credbox_ids() {
    # The identifiers of the store chosen on the command line so far.
    local store=()
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == --store ]]; then
            store=(--store "${COMP_WORDS[i + 1]}")
        fi
    done
    credbox "${store[@]}" list --json 2>/dev/null |
        sed -n 's/.*"id": *"\({[0-9A-F-]*}\)".*/\1/p'
    # The pending requests as well, for remove and add-client --request.
    if [[ $1 == pending ]]; then
        credbox "${store[@]}" list --pending --json 2>/dev/null |
            sed -n 's/.*"id": *"\(req-[0-9a-f]*\)".*/\1/p'
    fi
}

# COMPREPLY from compgen, one word a line, so that names with blanks stay whole.
_credbox_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_credbox() {
    local cur prev command=""
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list show add-ca add-client verify export check remove dirs usage supplicant-config request help"
    local global="--store --wait --verbose --json -h --help --version"
    local passwords="--password-file --password-stdin --no-password"

    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --store | --wait) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    case $prev in
        --store)
            _credbox_reply -d -- "$cur"
            return
            ;;
        --password-file | --pkcs12 | --output | -o)
            _credbox_reply -f -- "$cur"
            return
            ;;
        --wait | --expiring-within | --identity | --ssid | --domain-suffix-match | --pkcs12-max-iterations | \
            --subject | --san)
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
            _credbox_reply -W "$(_credbox_ids pending | grep '^req-')" -- "$cur"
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

    local options=""
    local operands=""
    case $command in
        list) options="--json --wide --expiring-within --pending" ;;
        show) options="--json --expiring-within"; operands=ids ;;
        add-ca) options="--pkcs12-max-iterations --allow-duplicate --json $passwords"; operands=files ;;
        add-client) options="--pkcs12 --pkcs12-max-iterations --import-cas --request --allow-duplicate --json $passwords"; operands=files ;;
        verify) operands=files ;;
        export) options="--der"; operands=ids ;;
        check) options="--json --repair --dry-run" ;;
        remove) operands=pending ;;
        dirs | usage) options="--json" ;;
        supplicant-config) options="--identity --ssid --domain-suffix-match --format --output"; operands=ids ;;
        request) options="--subject --san --key --output -o --json" ;;
    esac

    if [[ $cur == -* ]]; then
        _credbox_reply -W "$options --verbose" -- "$cur"
    elif [[ $operands == files ]]; then
        _credbox_reply -f -- "$cur"
    elif [[ $operands == ids || $operands == pending ]]; then
        _credbox_reply -W "$(_credbox_ids "$operands")" -- "$cur"
    fi
} &&
    complete -o filenames -F _credbox credbox
