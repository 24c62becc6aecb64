# Writes the build record text: "MM.mm.ppp.bbbbb MM/DD/YY HH:MM:SS\n".
# Usage: cmake -DOUT=file -DMAJOR=.. -DMINOR=.. -DPATCH=.. -DBUILD=.. -P StampVersion.cmake
# The time is the current UTC time, or SOURCE_DATE_EPOCH when that is set, so
# that builds can be reproduced bit for bit.
function(kelp_pad value width out)
  string(LENGTH "${value}" len)
  while(len LESS width)
    string(PREPEND value "0")
    math(EXPR len "${len} + 1")
  endwhile()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

kelp_pad("${MAJOR}" 2 major)
kelp_pad("${MINOR}" 2 minor)
kelp_pad("${PATCH}" 3 patch)
kelp_pad("${BUILD}" 5 build)
string(TIMESTAMP stamp "%m/%d/%y %H:%M:%S" UTC)
file(WRITE "${OUT}" "${major}.${minor}.${patch}.${build} ${stamp}\n")
