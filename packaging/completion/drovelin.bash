# bash completion for drovelin and drovelin-relay

_drovelin() {
  local cur prev cmd
  _init_completion || return
  cmd=${words[1]}
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'send receive id --browser --version --help' -- "$cur"))
    return
  fi
  case $prev in
    --dir) _filedir -d; return ;;
    --addr | --text | --port) return ;;
  esac
  case $cmd in
    send)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--json --verify --strict --verbose --invite --invite= --text' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
      else
        _filedir
      fi ;;
    receive) COMPREPLY=($(compgen -W '--json --verify --strict --verbose --wait --dir --addr' -- "$cur")) ;;
    --browser) COMPREPLY=($(compgen -W '--port' -- "$cur")) ;;
  esac
}
complete -F _drovelin drovelin

_drovelin_relay() {
  local cur prev
  _init_completion || return
  case $prev in
    --password-file) _filedir; return ;;
    --listen | --metrics | --max-waiting | --max-waiting-per-source | --join-rate | --join-burst | \
      --hold-timeout | --idle-timeout | --keepalive) return ;;
  esac
  COMPREPLY=($(compgen -W '--listen --password-file --metrics --metrics-any-address
    --max-waiting --max-waiting-per-source --join-rate --join-burst --hold-timeout
    --idle-timeout --keepalive --help' -- "$cur"))
}
complete -F _drovelin_relay drovelin-relay
