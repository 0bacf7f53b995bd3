# Doxygen's input filter for the installed headers, whose comments are plain
# // comments: a block of whole-line comments directly above a declaration
# (or a #define) becomes its documentation, the block above "#pragma once"
# the file's; a comment after a member or enumerator on its line documents
# that member. Blocks followed by a blank line or an #include stay comments.
function flush(doc,   i, line) {
  for (i = 1; i <= n; i++) {
    line = buf[i]
    if (doc) sub(/\/\//, "///", line)
    print line
  }
  n = 0
}
/^[ \t]*\/\// { buf[++n] = $0; next }
{
  if (n > 0) {
    if ($0 ~ /^#pragma once/) { print "/// @file"; flush(1) }
    else if ($0 ~ /^[ \t]*$/ || ($0 ~ /^[ \t]*#/ && $0 !~ /^[ \t]*#[ \t]*define/)) flush(0)
    else flush(1)
  }
  line = $0
  if (line !~ /^[ \t]*#/ && match(line, /[,;{][ \t]*\/\/ /))
    line = substr(line, 1, RSTART) " ///< " substr(line, RSTART + RLENGTH)
  print line
}
END { flush(0) }
