# The experiment's configuration, set once: the values the firmware is built
# to run with. Each is a cache variable of the build (`make firmware
# GAINS=...` and the like set them, see the README); the image's build
# compiles them in and carries them as text in its .speedlab.config section,
# which the host tools read, and the host code takes them as its defaults
# for a board whose image it is not given. The defaults are the lab's
# experiment, written as the firmware has always had them.
set(SPEEDLAB_DEFAULT_GAINS "0.6573,29.73,4.382e-06")
set(SPEEDLAB_DEFAULT_FILTER "6.666666666666667e-07")
set(SPEEDLAB_DEFAULT_REFERENCE "-3.0")
set(SPEEDLAB_DEFAULT_CAPTURE_LENGTH "600")
set(SPEEDLAB_DEFAULT_RUN_LENGTH_MS "3000")
set(SPEEDLAB_DEFAULT_BAUD "9600")
set(SPEEDLAB_GAINS "${SPEEDLAB_DEFAULT_GAINS}" CACHE STRING "the PID speed loop's gains Kp,Ki,Kd")
set(SPEEDLAB_FILTER "${SPEEDLAB_DEFAULT_FILTER}" CACHE STRING
    "time constant in s of the derivative's prefilter; (Kd / Kp) / 10 for the default gains")
set(SPEEDLAB_REFERENCE "${SPEEDLAB_DEFAULT_REFERENCE}" CACHE STRING "speed reference in rad/s at the output shaft")
set(SPEEDLAB_CAPTURE_LENGTH "${SPEEDLAB_DEFAULT_CAPTURE_LENGTH}" CACHE STRING
    "samples logged of each signal, 1 to 32767")
set(SPEEDLAB_RUN_LENGTH_MS "${SPEEDLAB_DEFAULT_RUN_LENGTH_MS}" CACHE STRING "how long the loop runs after reset, in ms")
set(SPEEDLAB_BAUD "${SPEEDLAB_DEFAULT_BAUD}" CACHE STRING "the serial line's rate in baud, 58 to 3750000")

set(speedlab_number_pattern "^[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?$")
set(speedlab_count_pattern "^[1-9][0-9]*$")

# A setting that does not read as `what` stops the configure, with the way out.
function(speedlab_check_setting name value pattern what)
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: \"${value}\" is not ${what}; set it again (make firmware ${name}=...), or "
                        "${name}=default for the built-in ${SPEEDLAB_DEFAULT_${name}}")
  endif()
endfunction()

# speedlab_experiment_definitions(OUT [GAINS kp,ki,kd] [FILTER s] [REFERENCE rad/s]
#                                 [CAPTURE_LENGTH n] [RUN_LENGTH_MS ms] [BAUD n])
# The firmware's defines for the settings, each one given here in place of
# the build's.
function(speedlab_experiment_definitions out)
  set(keys GAINS FILTER REFERENCE CAPTURE_LENGTH RUN_LENGTH_MS BAUD)
  cmake_parse_arguments(arg "" "${keys}" "" ${ARGN})
  foreach(key ${keys})
    if(NOT DEFINED arg_${key})
      set(arg_${key} "${SPEEDLAB_${key}}")
    endif()
  endforeach()
  string(REPLACE "," ";" gains "${arg_GAINS}")
  list(LENGTH gains count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "GAINS: \"${arg_GAINS}\" is not three numbers Kp,Ki,Kd; set it again (make firmware "
                        "GAINS=...), or GAINS=default for the built-in ${SPEEDLAB_DEFAULT_GAINS}")
  endif()
  list(GET gains 0 kp)
  list(GET gains 1 ki)
  list(GET gains 2 kd)
  foreach(gain ${kp} ${ki} ${kd})
    speedlab_check_setting(GAINS "${gain}" "${speedlab_number_pattern}" "a number, e.g. 29.73")
  endforeach()
  speedlab_check_setting(FILTER "${arg_FILTER}" "${speedlab_number_pattern}" "a time in s, e.g. 6.666666666666667e-07")
  speedlab_check_setting(REFERENCE "${arg_REFERENCE}" "${speedlab_number_pattern}" "a speed in rad/s, e.g. -3.0")
  speedlab_check_setting(CAPTURE_LENGTH "${arg_CAPTURE_LENGTH}" "${speedlab_number_pattern}"
                         "a number of samples, e.g. 600")
  speedlab_check_setting(RUN_LENGTH_MS "${arg_RUN_LENGTH_MS}" "${speedlab_count_pattern}"
                         "a whole number of ms, e.g. 3000")
  speedlab_check_setting(BAUD "${arg_BAUD}" "${speedlab_count_pattern}" "a rate in baud, e.g. 9600")
  set(${out}
    SPEEDLAB_GANANCIA_PROPORCIONAL=${kp}
    SPEEDLAB_GANANCIA_INTEGRAL=${ki}
    SPEEDLAB_GANANCIA_DERIVATIVA=${kd}
    SPEEDLAB_CONSTANTE_DEL_FILTRO=${arg_FILTER}
    SPEEDLAB_SETPOINT=${arg_REFERENCE}
    SPEEDLAB_NUMERO_DE_MUESTRAS=${arg_CAPTURE_LENGTH}
    SPEEDLAB_DURACION_DEL_ENSAYO=${arg_RUN_LENGTH_MS}
    SPEEDLAB_VELOCIDAD_DE_LA_LINEA=${arg_BAUD}
    PARENT_SCOPE)
endfunction()

# The settings as arguments for another configure of this file's users (the
# image's build).
function(speedlab_experiment_cache_args out)
  set(args "")
  foreach(key GAINS FILTER REFERENCE CAPTURE_LENGTH RUN_LENGTH_MS BAUD)
    list(APPEND args "-DSPEEDLAB_${key}:STRING=${SPEEDLAB_${key}}")
  endforeach()
  set(${out} ${args} PARENT_SCOPE)
endfunction()
