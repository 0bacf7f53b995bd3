# Shell helpers shared by the man page and completion tests (sourced).

# Prints the options named in the usage text read from standard input, one per
# line: words that start with "-" or "--" and a letter, at the start of a line
# or after a blank, "[", "|" or ",".
usage_options() {
  grep -oE '(^|[[:space:][|,])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[[:space:][|,]+//' | sort -u
}

# The usage text of one of the programs, with every option shown.
#   usage_text PROGRAM_PATH
usage_text() {
  case ${1##*/} in
    updater) "$1" -X 0 -h 2>&1 ;;
    device-sim) "$1" -h 2>&1 ;;
    *) "$1" --help 2>&1 ;;
  esac
}

# Options of a program, without the usage's shorthand "-Hh" (for -H and -h).
#   program_options PROGRAM_PATH
program_options() {
  usage_text "$1" | usage_options | grep -vxF -- -Hh
}
