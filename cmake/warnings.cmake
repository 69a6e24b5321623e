# Per-target language level and warning flags, shared by every target of the project.
function(quorvec_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUORVEC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
