# cmake -DSRC=<runtime source> -DDEST=<runtime beside the executable> -DVENDOR=<npm folder>
#       -DSTAMP=<file> -P copy_runtime.cmake
# Replaces DEST with a copy of SRC and puts the terminal library's ES modules, stylesheet and
# licences into DEST/static/vendor/ (".js" names: module scripts need a JavaScript type).
file(REMOVE_RECURSE ${DEST})
file(COPY ${SRC}/ DESTINATION ${DEST})
set(xterm ${VENDOR}/node_modules/@xterm)
if(EXISTS ${xterm}/xterm/lib/xterm.mjs AND EXISTS ${xterm}/addon-fit/lib/addon-fit.mjs)
  set(out ${DEST}/static/vendor)
  file(MAKE_DIRECTORY ${out})
  # The source-map comment names a file that is not shipped.
  foreach(pair "xterm/lib/xterm.mjs=xterm.js" "addon-fit/lib/addon-fit.mjs=addon-fit.js")
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ ${xterm}/${from} text)
    string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*\n?$" "\n" text "${text}")
    file(WRITE ${out}/${to} "${text}")
  endforeach()
  file(COPY_FILE ${xterm}/xterm/css/xterm.css ${out}/xterm.css)
  file(GLOB licences ${VENDOR}/LICENSES/*.txt)
  file(COPY ${licences} DESTINATION ${out}/LICENSES)
else()
  message(WARNING "xterm.js is not installed (run scripts/install-deps.sh): the web terminal page cannot draw terminals")
endif()
file(TOUCH ${STAMP})
