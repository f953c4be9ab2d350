# bash completion for twsim(1), the simulated adapter host.

_twsim() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  case $prev in
    --preset|--print-preset)
      mapfile -t COMPREPLY < <(compgen -W 'default cedar damson damson2 empty' -- "$cur")
      return 0 ;;
    --host|--log|--faults|--cert|--key|--cert-out)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
    --state)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --listen|--user|--password)
      return 0 ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W '--preset --host --state --reset-state --listen --https
    --http --cert --key --cert-out --user --password --log --faults --list-presets --print-preset --help
    --version' -- "$cur")
  return 0
}

complete -F _twsim twsim
