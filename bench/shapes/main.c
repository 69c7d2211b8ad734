/* The program of every configuration of the shape matrix: it drives zlib, bzip2, lz4,
 * cJSON, Lua, TinyXML-2 (through xml_glue.cpp) and, on AArch64, libffi over a buffer it
 * reads at run time, so that the linker keeps most of each library and the compiler
 * cannot fold the calls away. On a secure Cortex-M33 build (-mcmse) two functions are
 * entries from the non-secure state and one call goes back to it through a pointer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bzlib.h"
#include "cJSON.h"
#include "cJSON_Utils.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "lz4.h"
#include "lz4frame.h"
#include "lz4hc.h"
#include "xxhash.h"
#include "zlib.h"

#if defined(__aarch64__)
#include <ffi.h>
#endif

#if defined(__ARM_FEATURE_CMSE) && (__ARM_FEATURE_CMSE & 2)
#include <arm_cmse.h>
/* Bit 1 of the feature macro is set when the compiler builds for the secure state. A value of 1
   alone means only that the target has the test instructions, so the entries below are left out
   then. */
#define SECURE_BUILD 1
#endif

/* Defined in xml_glue.cpp with C linkage. It writes a terminator at out[size - 1], so size must be
   at least 1, and it returns -1 when the text does not parse. */
int xml_roundtrip(const char *text, char *out, unsigned size);

/* Input the compiler cannot see: on hardware a host writes it, here it stays as linked. */
volatile unsigned char shapes_input[512] = "{\"name\": \"shapes\", \"list\": [1, 2, 3], \"nested\": {\"a\": true}}";
/* The parts share these buffers: work_a holds the input for the whole run, while work_b and work_c
   are overwritten by one part after another, so nothing in them outlives a part. */
static unsigned char work_a[4096], work_b[4096], work_c[8192];

/* Stops at the first zero byte, at cap or at the end of the input, whichever comes first. It adds
   no terminator, which is left to the caller. */
static unsigned input_copy(unsigned char *dst, unsigned cap) {
  unsigned n = 0;
  while (n < cap && n < sizeof shapes_input && shapes_input[n]) {
    dst[n] = shapes_input[n];
    n++;
  }
  return n;
}

/* A failed step returns its own small number, 0 to 3, in place of the sum. */
static unsigned long zlib_part(const unsigned char *src, unsigned n) {
  uLongf clen = sizeof work_b, dlen = sizeof work_c;
  unsigned long sum = crc32(0L, src, n) ^ adler32(1L, src, n);
  if (compress2(work_b, &clen, src, n, Z_BEST_COMPRESSION) != Z_OK) return 0;
  if (uncompress(work_c, &dlen, work_b, clen) != Z_OK) return 1;
  z_stream s;
  /* Zeroed allocator fields make zlib use its own allocator, so this must come before the init
     call. */
  memset(&s, 0, sizeof s);
  /* Negative window bits give raw deflate, with no zlib header or checksum around the data. */
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return 2;
  deflateSetDictionary(&s, (const Bytef *)"shapes", 6);
  s.next_in = (Bytef *)src;
  s.avail_in = n;
  s.next_out = work_b;
  s.avail_out = sizeof work_b;
  deflateParams(&s, 9, Z_HUFFMAN_ONLY);
  deflate(&s, Z_FINISH);
  /* deflateBound reads the stream's state, so it has to run before deflateEnd frees it. */
  sum += s.total_out + deflateBound(&s, n);
  deflateEnd(&s);
  memset(&s, 0, sizeof s);
  if (inflateInit2(&s, 15 + 32) != Z_OK) return 3;
  s.next_in = work_b;
  s.avail_in = (uInt)clen;
  s.next_out = work_c;
  s.avail_out = sizeof work_c;
  inflate(&s, Z_SYNC_FLUSH);
  inflateSync(&s);
  sum += s.total_out;
  inflateEnd(&s);
  gzFile gz = gzopen("shapes.gz", "wb");
  if (gz) {
    gzprintf(gz, "%s %u\n", zlibVersion(), n);
    gzwrite(gz, src, n);
    gzclose(gz);
  }
  return sum + dlen;
}

static unsigned long bzip2_part(const unsigned char *src, unsigned n) {
  /* Both lengths go in as capacities and come back as the bytes written, so after a good round
     trip dlen equals n. */
  unsigned clen = sizeof work_b, dlen = sizeof work_c;
  if (BZ2_bzBuffToBuffCompress((char *)work_b, &clen, (char *)src, n, 1, 0, 30) != BZ_OK) return 0;
  if (BZ2_bzBuffToBuffDecompress((char *)work_c, &dlen, (char *)work_b, clen, 1, 0) != BZ_OK) return 1;
  int err = 0;
  FILE *f = fopen("shapes.bz2", "wb");
  if (f) {
    BZFILE *b = BZ2_bzWriteOpen(&err, f, 9, 0, 0);
    BZ2_bzWrite(&err, b, (void *)src, (int)n);
    /* This flushes the compressed data but leaves the FILE open, hence the fclose after it and not
       before. */
    BZ2_bzWriteClose(&err, b, 0, NULL, NULL);
    fclose(f);
  }
  return clen + dlen + (unsigned long)strlen(BZ2_bzlibVersion());
}

static unsigned long lz4_part(const unsigned char *src, unsigned n) {
  int c = LZ4_compress_default((const char *)src, (char *)work_b, (int)n, sizeof work_b);
  int d = LZ4_decompress_safe((const char *)work_b, (char *)work_c, c, sizeof work_c);
  int h = LZ4_compress_HC((const char *)src, (char *)work_b, (int)n, sizeof work_b, LZ4HC_CLEVEL_MAX);
  /* work_b now holds the high-compression block, which must be unpacked before the frame below
     overwrites it. The target of 16 asks for just the start of the data. */
  d += LZ4_decompress_safe_partial((const char *)work_b, (char *)work_c, h, 16, sizeof work_c);
  size_t f = LZ4F_compressFrame(work_b, sizeof work_b, src, n, NULL);
  LZ4F_dctx *dctx = NULL;
  if (!LZ4F_isError(f) && !LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
    /* Both sizes are read and written: capacity and available bytes go in, bytes produced and
       consumed come out. */
    size_t out = sizeof work_c, in = f;
    LZ4F_decompress(dctx, work_c, &out, work_b, &in, NULL);
    LZ4F_freeDecompressionContext(dctx);
    d += (int)out;
  }
  return (unsigned long)(c + d + h) + XXH32(src, n, 7) + (unsigned long)XXH64(src, n, 9);
}

/* The text must end in a zero byte. Text that does not parse gives 0. */
static unsigned long json_part(const char *text) {
  cJSON *a = cJSON_Parse(text);
  if (!a) return 0;
  cJSON *b = cJSON_Duplicate(a, 1);
  cJSON_AddNumberToObject(b, "extra", 2.5);
  cJSON_ReplaceItemInObject(b, "name", cJSON_CreateString("matrix"));
  cJSON *patches = cJSONUtils_GeneratePatches(a, b);
  cJSONUtils_ApplyPatches(a, patches);
  cJSON *merge = cJSONUtils_GenerateMergePatch(a, b);
  /* Merging may hand back a different tree, so the result replaces a, and the old pointer must not
     be used or deleted again. */
  a = cJSONUtils_MergePatch(a, merge);
  cJSONUtils_SortObject(a);
  char *printed = cJSON_PrintUnformatted(a);
  unsigned long sum = printed ? strlen(printed) : 0;
  cJSON_Minify(printed);
  sum += cJSON_GetArraySize(cJSON_GetObjectItem(a, "list"));
  sum += cJSON_IsTrue(cJSONUtils_GetPointer(a, "/nested/a"));
  free(printed);
  cJSON_Delete(patches);
  cJSON_Delete(merge);
  cJSON_Delete(a);
  cJSON_Delete(b);
  return sum;
}

/* With the coroutine, r starts as 4 * 2 = 8. The numbers in s add 40 for the length and 241 for
   the elements, giving 289; then come its root 17, the 3 characters and the 3 bytes, so the script
   returns 312. */
static const char lua_script[] =
    "local t = {} for i = 1, 40 do t[i] = (i * 7) % 13 end table.sort(t)\n"
    "local s = string.format('%d:%s', #t, table.concat(t, ','))\n"
    "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
    "co(1) local r = co(4)\n"
    "local ok = pcall(error, {code = r})\n"
    "for w in string.gmatch(s, '%d+') do r = r + tonumber(w) end\n"
    "return r + math.floor(math.sqrt(r)) + utf8.len('abc') + select('#', string.byte(s, 1, 3))\n";

static long lua_part(const char *extra) {
  lua_State *L = luaL_newstate();
  if (!L) return 0;
  luaL_openlibs(L);
  long r = 0;
  if (luaL_loadstring(L, lua_script) == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK) r = (long)lua_tointeger(L, -1);
  lua_settop(L, 0);
  /* A failing chunk leaves its message on top of the stack, and the message's length is added. It
     must be read before lua_close frees it. */
  if (luaL_dostring(L, extra) != LUA_OK) r += (long)strlen(lua_tostring(L, -1));
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_close(L);
  return r;
}

#if defined(__aarch64__)
static double ffi_target(int a, double b, long c) { return a * b + (double)c; }
static void ffi_handler(ffi_cif *cif, void *ret, void **args, void *data) {
  (void)cif;
  (void)data;
  *(ffi_arg *)ret = *(int *)args[0] + 1;
}

/* For the linked input of 60 bytes, the call gives 60 * 1.5 + 7 = 97, and a prepared closure makes
   it 98. The closure is prepared but not called. */
static long ffi_part(int seed) {
  ffi_cif cif;
  /* The order and types must match the parameters of ffi_target, because libffi places the
     arguments by this table alone. */
  ffi_type *types[3] = {&ffi_type_sint, &ffi_type_double, &ffi_type_slong};
  int a = seed;
  double b = 1.5, result = 0;
  long c = 7;
  void *values[3] = {&a, &b, &c};
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 3, &ffi_type_double, types) != FFI_OK) return 0;
  ffi_call(&cif, FFI_FN(ffi_target), &result, values);
  void *code = NULL;
  /* The closure is written through the returned pointer, while code receives the address at which
     it would be called. The two can differ. */
  ffi_closure *closure = ffi_closure_alloc(sizeof(ffi_closure), &code);
  if (closure) {
    if (ffi_prep_closure_loc(closure, &cif, ffi_handler, NULL, code) == FFI_OK) result += 1;
    ffi_closure_free(closure);
  }
  return (long)result;
}
#endif

#ifdef SECURE_BUILD
/* Entries of the non-secure state: a checksum over a buffer it owns, and the version. */
unsigned long __attribute__((cmse_nonsecure_entry)) secure_checksum(const void *p, unsigned n) {
  /* The pointer comes from the other state, so the range is checked for non-secure read access
     before crc32 touches it. A refused range returns 0. */
  if (!cmse_check_address_range((void *)p, n, CMSE_NONSECURE | CMSE_MPU_READ)) return 0;
  return crc32(0L, p, n);
}

int __attribute__((cmse_nonsecure_entry)) secure_version(void) { return ZLIB_VERNUM; }

/* The attribute belongs to the function type, so a call through such a pointer switches to the
   non-secure state. */
typedef void __attribute__((cmse_nonsecure_call)) ns_callback(unsigned long);
ns_callback *volatile ns_notify;
#endif

int main(void) {
  /* One byte is held back for the terminator that the JSON part needs. */
  unsigned n = input_copy(work_a, sizeof work_a - 1);
  work_a[n] = 0;
  unsigned long sum = zlib_part(work_a, n);
  sum += bzip2_part(work_a, n);
  sum += lz4_part(work_a, n);
  sum += json_part((const char *)work_a);
  /* Indexing the undefined global raises an error, which takes lua_part through its message
     branch. */
  sum += (unsigned long)lua_part("return string.rep('x', 3) .. undefined_name.field");
  char xml[256];
  sum += (unsigned long)xml_roundtrip("<a x='1'><b>text</b><c/></a>", xml, sizeof xml);
#if defined(__aarch64__)
  sum += (unsigned long)ffi_part((int)n);
#endif
#ifdef SECURE_BUILD
  if (ns_notify) ns_notify(sum);
#endif
  printf("shapes %lu\n", sum);
  /* Keeps the exit status within 0 to 127: a sum of 200 exits with 72. */
  return (int)(sum & 0x7f);
}
