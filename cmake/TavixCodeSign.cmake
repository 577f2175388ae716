# Development code signing.
#
# At configure time a development CA and a code-signing certificate are made once in
# build/codesign/ (keys mode 0600, never committed): "dev-root.pem" is the trust anchor to give the
# built programs as `codesign_anchor` (TAVIX_CODESIGN_ANCHOR holds its path), "dev-signer.pem" and
# "dev-signer.key" sign, "dev-chain.pem" is embedded in every signature.
#
# tavix_codesign(<target> [BUNDLE <folder>] [WITH_TOOL])
#   Signs the target's file after each build, or, with BUNDLE, the bundle folder that holds it (sign
#   a bundle after everything it contains is in place: copy resources in earlier build steps).
#   WITH_TOOL first copies the code-signing checking tool "codesign" beside the target's file, where
#   the running program looks for it (Install.app/Contents/MacOS/codesign), so the bundle seals it.
set(TAVIX_CODESIGN_DIR ${CMAKE_BINARY_DIR}/codesign)
set(TAVIX_CODESIGN_ANCHOR ${TAVIX_CODESIGN_DIR}/dev-root.pem)

function(_tavix_make_dev_ca)
  if(EXISTS ${TAVIX_CODESIGN_DIR}/dev-signer.pem AND EXISTS ${TAVIX_CODESIGN_DIR}/dev-signer.key)
    return()
  endif()
  find_program(TAVIX_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${TAVIX_CODESIGN_DIR})
  set(d ${TAVIX_CODESIGN_DIR})
  file(WRITE ${d}/ext.cnf
    "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "[signer]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=codeSigning\n")
  file(APPEND ${d}/ext.cnf "[req]\ndistinguished_name=dn\n[dn]\n")
  set(step1 req -x509 -newkey rsa:2048 -nodes -keyout dev-root.key -out dev-root.pem -days 3650
      -subj "/CN=Orlex Development Root CA" -extensions ca -config ext.cnf)
  set(step2 req -newkey rsa:2048 -nodes -keyout dev-signer.key -out dev-signer.csr
      -subj "/CN=Orlex Systems, Inc. Development Code Signing" -config ext.cnf)
  set(step3 x509 -req -in dev-signer.csr -CA dev-root.pem -CAkey dev-root.key -CAcreateserial
      -out dev-signer.pem -days 3650 -extfile ext.cnf -extensions signer)
  foreach(step step1 step2 step3)
    execute_process(COMMAND ${TAVIX_OPENSSL} ${${step}} WORKING_DIRECTORY ${d}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the development code-signing CA: ${err}")
    endif()
  endforeach()
  file(COPY_FILE ${d}/dev-root.pem ${d}/dev-chain.pem)
  file(CHMOD ${d}/dev-root.key ${d}/dev-signer.key PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()
_tavix_make_dev_ca()

function(tavix_codesign target)
  cmake_parse_arguments(S "WITH_TOOL" "BUNDLE" "" ${ARGN})
  if(S_BUNDLE)
    set(what ${S_BUNDLE})
  else()
    set(what $<TARGET_FILE:${target}>)
  endif()
  add_dependencies(${target} codesign-sign)
  if(S_WITH_TOOL)
    add_dependencies(${target} codesign)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DFROM=$<TARGET_FILE:codesign> -DTO=$<TARGET_FILE_DIR:${target}>/codesign
              -P ${CMAKE_SOURCE_DIR}/cmake/TavixCopyIfElsewhere.cmake
      VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:codesign-sign> --cert ${TAVIX_CODESIGN_DIR}/dev-signer.pem
            --key ${TAVIX_CODESIGN_DIR}/dev-signer.key --chain ${TAVIX_CODESIGN_DIR}/dev-chain.pem ${what}
    COMMENT "Signing ${what}" VERBATIM)
endfunction()
