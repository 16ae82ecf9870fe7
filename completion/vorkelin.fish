# fish completion for vorkelin(1).  Its one argument is a command word;
# nothing follows it, and no file name anywhere.
complete -c vorkelin -f
complete -c vorkelin -n __fish_is_first_arg -a start -d 'Start the daemon'
complete -c vorkelin -n __fish_is_first_arg -a stop -d 'Stop the daemon'
