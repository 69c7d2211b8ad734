# shellcheck shell=bash
# The builds of the shape matrix, sourced by bench/shapes.sh. One configuration is a line
#   NAME COMPILER CPU LEVEL LIBC LINKER [EXTRA...]
# COMPILER gcc or clang (clang-16); CPU m0p, m3, m4f, m7, m33 (Cortex-M, bare metal) or a64
# (AArch64 Linux); LEVEL O0, Os, O2, O3, Oz; LIBC nano, newlib or picolibc (Cortex-M) or
# glibc; LINKER bfd (GNU ld) or lld (ld.lld-16); EXTRA any of lto, gc (-ffunction-sections,
# -fdata-sections and --gc-sections), cmse (a secure image: -mcmse, gateway veneers), static,
# pie, outliner (LLVM's machine outliner on every function), pac (-mbranch-protection=
# standard), noeh (no unwind tables, and none in the copy without symbols). Every
# configuration compiles with -g; GCC's also keep -fstack-usage (.su) and
# -fcallgraph-info=su (.ci) files beside the objects.

shapes_lua_files=(lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring
  ltable ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib
  lutf8lib linit)
shapes_zlib_files=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees
  uncompr zutil)
shapes_bzip2_files=(blocksort huffman crctable randtable compress decompress bzlib)
shapes_lz4_files=(lz4 lz4hc lz4frame xxhash)
shapes_cjson_files=(cJSON cJSON_Utils)
# newlib's hand-written Arm string and setjmp routines; each file picks the variant of the
# architecture and of the optimisation level (-Os: the small ones), or assembles to nothing.
shapes_arm_asm_files=(memcpy strcmp strlen memchr setjmp)
shapes_ffi_files=(prep_cif types closures tramp aarch64/ffi)

# shapes_cpu_flags CPU: the target options of a CPU (as for both compilers).
shapes_cpu_flags() {
  case $1 in
    m0p) echo "-mcpu=cortex-m0plus -mthumb -mfloat-abi=soft" ;;
    m3) echo "-mcpu=cortex-m3 -mthumb -mfloat-abi=soft" ;;
    m4f) echo "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16" ;;
    m7) echo "-mcpu=cortex-m7 -mthumb -mfloat-abi=hard -mfpu=fpv5-d16" ;;
    m33) echo "-mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16" ;;
    a64) echo "" ;;
  esac
}

# shapes_specs LIBC: arm-none-eabi-gcc's specs of a C library.
shapes_specs() {
  case $1 in
    nano) echo "--specs=nano.specs" ;;
    newlib) echo "" ;;
    picolibc) echo "--specs=picolibc.specs" ;;
  esac
}

# shapes_gcc_includes CPU LIBC LANG: the include folders arm-none-eabi-gcc searches for a
# CPU, library and language (c or c++), GCC's own headers left out: clang takes the C
# library's and libstdc++'s headers from there and its own built-in headers.
shapes_gcc_includes() {
  local flags specs driver=arm-none-eabi-gcc
  read -ra flags <<<"$(shapes_cpu_flags "$1")"
  read -ra specs <<<"$(shapes_specs "$2")"
  [ "$3" = c++ ] && driver=arm-none-eabi-g++
  "$driver" "${flags[@]}" "${specs[@]}" -x "$3" -E -v - </dev/null 2>&1 |
    sed -n '/search starts here:/,/End of search list/p' | grep '^ /' | grep -v '/lib/gcc/arm-none-eabi/[^/]*/include' |
    while read -r dir; do printf -- '-isystem %s ' "$(realpath "$dir")"; done
}

# shapes_build SRC_ROOTS OUT CONFIG...: builds OUT/prog.elf (and OUT/prog.stripped) for the
# configuration given as words. SRC_ROOTS names the unpacked sources as "lua=DIR zlib=DIR
# bzip2=DIR lz4=DIR cjson=DIR tinyxml2=DIR newlib=DIR libffi=DIR". Objects, GCC's
# .su/.ci files and the build log are left in OUT.
shapes_build() {
  local roots=$1 out=$2 name=$3 compiler=$4 cpu=$5 level=$6 libc=$7 linker=$8
  shift 8
  local extras=" $* " here
  rm -rf "$out" && mkdir -p "$out"
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  local -A src
  local kv
  for kv in $roots; do src[${kv%%=*}]=${kv#*=}; done

  local cpu_flags specs common=() cc=() cxx=() link=() ldflags=() libs=()
  read -ra cpu_flags <<<"$(shapes_cpu_flags "$cpu")"
  common=("-$level" -g -w)
  case $extras in *" lto "*) common+=(-flto) ;; esac
  case $extras in *" gc "*) common+=(-ffunction-sections -fdata-sections) ldflags+=("-Wl,--gc-sections") ;; esac
  case $extras in *" cmse "*) common+=(-mcmse) ;; esac
  case $extras in *" noeh "*) common+=(-fno-asynchronous-unwind-tables -fno-unwind-tables) ;; esac
  case $extras in *" pac "*) common+=(-mbranch-protection=standard) ;; esac
  case $extras in *" outliner "*) common+=(-mllvm -enable-machine-outliner=always) ;; esac
  case $extras in *" pie "*) common+=(-fPIE) ldflags+=(-pie) ;; esac
  case $extras in *" static "*) ldflags+=(-static) ;; esac
  if [ "$compiler" = gcc ]; then
    common+=(-fstack-usage -fcallgraph-info=su)
  fi
  # ld.lld under the name the compiler drivers look for
  mkdir -p "$out/bin"
  ln -sf "$(command -v ld.lld-16)" "$out/bin/ld.lld"
  [ "$linker" = lld ] && ldflags+=(-fuse-ld=lld "-B$out/bin/")

  if [ "$cpu" = a64 ]; then
    if [ "$compiler" = gcc ]; then
      cc=(aarch64-linux-gnu-gcc) cxx=(aarch64-linux-gnu-g++)
    else
      cc=(clang-16 --target=aarch64-linux-gnu) cxx=(clang++-16 --target=aarch64-linux-gnu)
      [ "$linker" = bfd ] && ldflags+=(-fuse-ld=bfd)
    fi
    case $extras in *" pie "*) ;; *) common+=(-fno-pie) ldflags+=(-no-pie) ;; esac
    link=("${cxx[@]}")
    libs=(-lm)
  else
    read -ra specs <<<"$(shapes_specs "$libc")"
    if [ "$compiler" = gcc ]; then
      cc=(arm-none-eabi-gcc "${cpu_flags[@]}" "${specs[@]}")
      cxx=(arm-none-eabi-g++ "${cpu_flags[@]}" "${specs[@]}")
    else
      local cinc cxxinc
      read -ra cinc <<<"$(shapes_gcc_includes "$cpu" "$libc" c)"
      read -ra cxxinc <<<"$(shapes_gcc_includes "$cpu" "$libc" c++)"
      cc=(clang-16 --target=arm-none-eabi "${cpu_flags[@]}" -nostdlibinc "${cinc[@]}")
      cxx=(clang++-16 --target=arm-none-eabi "${cpu_flags[@]}" -nostdlibinc "${cxxinc[@]}")
      [ "$libc" = picolibc ] && cc+=(-ftls-model=local-exec) && cxx+=(-ftls-model=local-exec)
    fi
    local cxx_specs=("${specs[@]}")
    [ "$libc" = picolibc ] && cxx_specs=(--specs=picolibcpp.specs)
    mkdir -p "$out/ld"
    if [ "$libc" = picolibc ]; then
      cp "$here/cortexm-data-tls.ld" "$out/ld/shapes-data.ld"
    else
      cp "$here/cortexm-data.ld" "$out/ld/shapes-data.ld"
    fi
    link=(arm-none-eabi-g++ "${cpu_flags[@]}" "${cxx_specs[@]}" -nostartfiles -T "$here/cortexm.ld" "-L$out/ld")
    [ "$libc" = picolibc ] || link+=(--specs=nosys.specs)
    # picolibc's specs wrap the libraries in a group inside GCC's own, which ld.lld refuses
    # (it needs no groups): the libraries are named without them
    [ "$libc" = picolibc ] && [ "$linker" = lld ] && ldflags+=(-nodefaultlibs) && libs=(-lstdc++ -lsupc++ -lm -lc -lgcc)
    case $extras in
      *" cmse "*) ldflags+=("-Wl,--cmse-implib,--out-implib=$out/secure-veneers.o") ;;
    esac
    [ ${#libs[@]} -gt 0 ] || libs=(-lm)
  fi

  mkdir -p "$out/obj" "$out/include"
  echo "#define DEB_HOST_MULTIARCH \"shapes\"" >"$out/include/lua5.4-deb-multiarch.h"
  local jobs=() f
  local lua_defs=()
  [ "$cpu" = a64 ] && lua_defs=(-DLUA_USE_POSIX)
  for f in "${shapes_lua_files[@]}"; do jobs+=("c|lua-$f|${src[lua]}/src/$f.c|-std=gnu99 ${lua_defs[*]} -I$out/include"); done
  for f in "${shapes_zlib_files[@]}"; do jobs+=("c|zlib-$f|${src[zlib]}/$f.c|-D_LARGEFILE64_SOURCE=1 -DHAVE_UNISTD_H"); done
  for f in "${shapes_bzip2_files[@]}"; do jobs+=("c|bzip2-$f|${src[bzip2]}/$f.c|"); done
  for f in "${shapes_lz4_files[@]}"; do jobs+=("c|lz4-$f|${src[lz4]}/lib/$f.c|"); done
  for f in "${shapes_cjson_files[@]}"; do jobs+=("c|cjson-$f|${src[cjson]}/$f.c|"); done
  jobs+=("c++|tinyxml2|${src[tinyxml2]}/tinyxml2.cpp|-fno-rtti")
  jobs+=("c++|xml_glue|$here/xml_glue.cpp|-fno-rtti -I${src[tinyxml2]}")
  local main_inc="-I${src[lua]}/src -I$out/include -I${src[zlib]} -I${src[bzip2]} -I${src[lz4]}/lib -I${src[cjson]}"
  if [ "$cpu" = a64 ]; then
    shapes_ffi_headers "${src[libffi]}" "$here" "$out/include" || return 2
    local ffi_inc="-I$out/include -I${src[libffi]}/include -I${src[libffi]}/src/aarch64"
    # tramp.c calls closures.c's open_temp_exec_file undeclared, an error to clang 16
    local ffi_c="$ffi_inc -Wno-error=implicit-function-declaration"
    for f in "${shapes_ffi_files[@]}"; do jobs+=("c|ffi-${f##*/}|${src[libffi]}/src/$f.c|$ffi_c"); done
    jobs+=("asm|ffi-sysv|${src[libffi]}/src/aarch64/sysv.S|$ffi_inc")
    main_inc+=" $ffi_inc"
  else
    jobs+=("c|startup|$here/cortexm_startup.c|")
    for f in "${shapes_arm_asm_files[@]}"; do
      # picolibc defines memcpy beside the __aeabi_memcpy clang calls: its own stays
      [ "$f" = memcpy ] && [ "$libc" = picolibc ] && continue
      jobs+=("asm|arm-$f|${src[newlib]}/newlib/libc/machine/arm/$f.S|-I${src[newlib]}/newlib/libc/machine/arm")
    done
  fi
  jobs+=("c|main|$here/main.c|$main_inc")

  # One compile per line: language|object|source|options
  local rc=0
  # newlib's assembly is in the divided syntax, which clang's own assembler refuses for
  # Thumb-1: GNU as assembles it, as it does for users of clang with newlib
  local as=("${cc[@]}")
  [ "$compiler" = clang ] && [ "$cpu" != a64 ] && as=(arm-none-eabi-gcc "${cpu_flags[@]}")
  printf '%s\n' "${jobs[@]}" >"$out/jobs"
  export -f shapes_compile_one
  # shellcheck disable=SC2016  # $1 is the compile line, expanded by the inner shell
  SHAPES_CC="${cc[*]}" SHAPES_CXX="${cxx[*]}" SHAPES_COMMON="${common[*]}" SHAPES_AS="${as[*]}" SHAPES_OBJ="$out/obj" \
    xargs -d '\n' -P "${JOBS:-4}" -I{} bash -c 'shapes_compile_one "$1"' _ {} <"$out/jobs" >>"$out/build.log" 2>&1 ||
    rc=$?
  if [ "$rc" -eq 0 ]; then
    (cd "$out/obj" && "${link[@]}" "${common[@]}" "${ldflags[@]}" -o "$out/prog.elf" ./*.o "${libs[@]}" \
      -Wl,-Map="$out/prog.map") >>"$out/build.log" 2>&1 || rc=$?
  fi
  # with LTO, GCC writes the .su and .ci of its link-time units beside the program
  if [ "$rc" -eq 0 ]; then
    find "$out" -maxdepth 1 \( -name 'prog.elf.ltrans*.su' -o -name 'prog.elf.ltrans*.ci' \) -exec mv {} "$out/obj/" \;
  fi
  if [ "$rc" -ne 0 ]; then
    echo "building $name failed:" >&2
    tail -n 15 "$out/build.log" >&2
    return 2
  fi
  local strip=(aarch64-linux-gnu-strip --strip-all)
  [ "$cpu" = a64 ] || strip=(arm-none-eabi-strip --strip-all)
  # without unwind tables, the copy without symbols has none of the libraries' either
  case $extras in *" noeh "*) strip+=(-R .eh_frame -R .eh_frame_hdr) ;; esac
  "${strip[@]}" "$out/prog.elf" -o "$out/prog.stripped"
}

# shapes_compile_one "LANG|OBJECT|SOURCE|OPTIONS": one object into $SHAPES_OBJ, run by xargs.
shapes_compile_one() {
  local lang object source options driver
  IFS='|' read -r lang object source options <<<"$1"
  case $lang in
    c++) driver=$SHAPES_CXX ;;
    asm) driver=$SHAPES_AS ;;
    *) driver=$SHAPES_CC ;;
  esac
  # shellcheck disable=SC2086
  $driver $SHAPES_COMMON $options -c "$source" -o "$SHAPES_OBJ/$object.o" || { echo "failed: $source"; return 255; }
}

# shapes_ffi_headers LIBFFI_DIR HERE OUT: libffi's ffi.h for AArch64 Linux from its template,
# and the configuration header written here (what configure would find on such a system).
shapes_ffi_headers() {
  sed -e 's/@VERSION@/3.4.4/; s/@TARGET@/AARCH64/g; s/@HAVE_LONG_DOUBLE@/1/g; s/@HAVE_LONG_DOUBLE_VARIANT@/0/g' \
    -e 's/@FFI_EXEC_TRAMPOLINE_TABLE@/0/g' "$1/include/ffi.h.in" >"$3/ffi.h" &&
    cp "$1/src/aarch64/ffitarget.h" "$3/ffitarget.h" &&
    cp "$2/fficonfig.h" "$3/fficonfig.h"
}
