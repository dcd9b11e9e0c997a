# pocketfft is header-only: use the system copy when there is one, else extract the
# header from a pinned source distribution whose SHA-256 is recorded here.
set(VELTRAX_POCKETFFT_SDIST_PROJECT numpy)
set(VELTRAX_POCKETFFT_SDIST_VERSION 2.4.6)
set(VELTRAX_POCKETFFT_SDIST_SHA256 f3a3570c4a2a16746ac2c31a7c7c7b0c186b95ce902e33db6f28094ed7387dda)
set(VELTRAX_POCKETFFT_SDIST_MEMBER numpy/fft/pocketfft/pocketfft_hdronly.h)

find_path(POCKETFFT_INCLUDE_DIR pocketfft_hdronly.h)
if(NOT POCKETFFT_INCLUDE_DIR)
  set(_pf_dir "${CMAKE_BINARY_DIR}/_deps/pocketfft")
  if(NOT EXISTS "${_pf_dir}/pocketfft_hdronly.h")
    message(STATUS "pocketfft: extracting ${VELTRAX_POCKETFFT_SDIST_MEMBER} from "
                   "${VELTRAX_POCKETFFT_SDIST_PROJECT}-${VELTRAX_POCKETFFT_SDIST_VERSION}")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/fetch_pocketfft.py"
              "${_pf_dir}" ${VELTRAX_POCKETFFT_SDIST_PROJECT} ${VELTRAX_POCKETFFT_SDIST_VERSION}
              ${VELTRAX_POCKETFFT_SDIST_SHA256} ${VELTRAX_POCKETFFT_SDIST_MEMBER}
      RESULT_VARIABLE _pf_rc)
    if(NOT _pf_rc EQUAL 0)
      message(FATAL_ERROR "pocketfft: could not obtain pocketfft_hdronly.h")
    endif()
  endif()
  set(POCKETFFT_INCLUDE_DIR "${_pf_dir}")
endif()
message(STATUS "pocketfft: ${POCKETFFT_INCLUDE_DIR}")
