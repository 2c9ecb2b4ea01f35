# Writes every fenced block of a markdown file whose info string starts with
# c, proto or json into the folder `out`, one file per block, and lists them
# in out/manifest.txt, one line per block: "<file> <language> <tag> <main>".
# <tag> is the second word of the info string ("-" when there is none) and
# <main> is 1 when a C block defines main. C blocks begin with a #line
# directive, so a compiler error names the line of the markdown file.
BEGIN {
  blocks = 0
  inside = 0  # 0 outside a fence, 1 in a block we keep, 2 in another block
  manifest = out "/manifest.txt"
  printf "" > manifest
}
/^```/ {
  if (inside == 0) {
    words = split(substr($0, 4), info, " ")
    language = words >= 1 ? info[1] : ""
    tag = words >= 2 ? info[2] : "-"
    if (language == "c" || language == "proto" || language == "json") {
      blocks++
      file = sprintf("block_%02d.%s", blocks, language)
      has_main = 0
      inside = 1
      printf "" > (out "/" file)
      if (language == "c") printf "#line %d \"%s\"\n", NR + 1, source > (out "/" file)
    } else {
      inside = 2
    }
  } else {
    if (inside == 1) {
      close(out "/" file)
      print file, language, tag, has_main >> manifest
    }
    inside = 0
  }
  next
}
inside == 1 {
  print > (out "/" file)
  if ($0 ~ /^int main\(/) has_main = 1
}
END {
  close(manifest)
  if (inside != 0) {
    print "unterminated fenced block in " source > "/dev/stderr"
    exit 1
  }
}
