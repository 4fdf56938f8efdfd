// The recorder scripts/case-path preloads into a build made with
// -finstrument-functions: every entry into an instrumented function is
// written to the file CASE_PATH_TRACE names, as a record of the function,
// the instrumented function it was entered from (the top of a per-thread
// stack the exits keep), and where the call was made. Consecutive equal
// records of a thread are counted in one. Without CASE_PATH_TRACE it records
// nothing. It takes CASE_PATH_TRACE and LD_PRELOAD out of the environment as
// it starts, so that the programs the suite runs are not recorded.
//
// Build: cc -O2 -shared -fPIC -o case_path_hook.so case-path-hook.c -ldl -lpthread
// (without -finstrument-functions: the recorder must not record itself).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define HOOK __attribute__((no_instrument_function, visibility("default")))
#define LOCAL static __attribute__((no_instrument_function))

// One record, as scripts/case-path reads it (little-endian, 48 bytes):
// addresses of the program are offsets into its file's image; a call site
// outside the program is an absolute address (flag 1), mapped with the
// process's map, which is written last, after a trailer record (thread
// 0xffff) whose count is the number of records dropped.
struct record {
  uint64_t fn;         // the function entered
  uint64_t parent;     // the instrumented function it was entered from; 0: none (a thread's first)
  uint64_t call_site;  // the function's return address
  uint64_t site;       // where the entry hook was called: inside `fn` unless `fn` was inlined
  uint32_t count;      // how many times in a row
  uint32_t depth;      // the thread's stack depth below `fn`
  uint16_t thread;     // 0: the first thread seen (main)
  uint16_t flags;
  uint32_t pad;
};
_Static_assert(sizeof(struct record) == 48, "record layout");

enum { kBufferRecords = 1 << 16, kStackDepth = 4096 };

static int trace_fd = -1;
static volatile int enabled;
static uintptr_t image_base, image_start, image_end;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct record buffer[kBufferRecords];
static size_t buffered;
static uint64_t dropped;  // entries not recorded: made inside the hook (a signal handler)
static uint16_t next_thread;

static __thread int thread_index = -1;
static __thread int in_hook;
static __thread uint32_t depth;
static __thread uintptr_t stack[kStackDepth];

LOCAL void write_all(const void* data, size_t size) {
  const char* at = data;
  while (size > 0) {
    const ssize_t n = write(trace_fd, at, size);
    if (n <= 0) return;
    at += n;
    size -= (size_t)n;
  }
}

LOCAL void flush_locked(void) {
  if (buffered == 0) return;
  write_all(buffer, buffered * sizeof buffer[0]);
  buffered = 0;
}

LOCAL int find_image(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  // The first object is the program itself.
  image_base = info->dlpi_addr;
  image_start = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    const uintptr_t from = info->dlpi_addr + ph->p_vaddr;
    if (from < image_start) image_start = from;
    if (from + ph->p_memsz > image_end) image_end = from + ph->p_memsz;
  }
  return 1;
}

LOCAL void in_child(void) {
  // A child between fork and exec records nothing, and never writes the parent's buffer.
  enabled = 0;
  buffered = 0;
  trace_fd = -1;
}

__attribute__((constructor, no_instrument_function)) static void start(void) {
  const char* path = getenv("CASE_PATH_TRACE");
  if (path == NULL || *path == '\0') return;
  trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unsetenv("CASE_PATH_TRACE");
  unsetenv("LD_PRELOAD");
  if (trace_fd < 0) return;
  dl_iterate_phdr(find_image, NULL);
  pthread_atfork(NULL, NULL, in_child);
  enabled = 1;
}

__attribute__((destructor, no_instrument_function)) static void finish(void) {
  if (!enabled) return;
  pthread_mutex_lock(&lock);
  enabled = 0;
  flush_locked();
  struct record trailer = {.thread = 0xffff, .count = (uint32_t)dropped};
  write_all(&trailer, sizeof trailer);
  // The map, for call sites in libraries.
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char chunk[8192];
    ssize_t n;
    while ((n = read(maps, chunk, sizeof chunk)) > 0) write_all(chunk, (size_t)n);
    close(maps);
  }
  close(trace_fd);
  trace_fd = -1;
  pthread_mutex_unlock(&lock);
}

LOCAL uint64_t in_image(uintptr_t address, uint16_t* flags) {
  if (address >= image_start && address < image_end) return address - image_base;
  *flags |= 1;
  return address;
}

HOOK void __cyg_profile_func_enter(void* this_fn, void* call_site) {
  if (!enabled) return;
  if (in_hook) {  // a signal handler's functions, inside this hook
    __atomic_fetch_add(&dropped, 1, __ATOMIC_RELAXED);
    return;
  }
  in_hook = 1;
  const uintptr_t site = (uintptr_t)__builtin_return_address(0);
  const uintptr_t parent = depth == 0 ? 0 : depth <= kStackDepth ? stack[depth - 1] : 1;
  struct record r = {0};
  r.fn = (uintptr_t)this_fn - image_base;
  r.parent = parent > 1 ? parent - image_base : parent;
  r.call_site = in_image((uintptr_t)call_site, &r.flags);
  r.site = site - image_base;
  r.count = 1;
  r.depth = depth;
  pthread_mutex_lock(&lock);
  if (thread_index < 0) thread_index = next_thread++;
  r.thread = (uint16_t)thread_index;
  struct record* last = buffered > 0 ? &buffer[buffered - 1] : NULL;
  if (last != NULL && last->thread == r.thread && last->fn == r.fn && last->parent == r.parent &&
      last->call_site == r.call_site && last->site == r.site && last->depth == r.depth && last->count < UINT32_MAX) {
    ++last->count;
  } else {
    if (buffered == kBufferRecords) flush_locked();
    buffer[buffered++] = r;
  }
  pthread_mutex_unlock(&lock);
  if (depth < kStackDepth) stack[depth] = (uintptr_t)this_fn;
  ++depth;
  in_hook = 0;
}

HOOK void __cyg_profile_func_exit(void* this_fn, void* call_site) {
  (void)call_site;
  if (!enabled || in_hook || depth == 0) return;
  if (depth > kStackDepth) {
    --depth;
    return;
  }
  // Normally the top; else (a frame left without its exit) the nearest below.
  for (uint32_t d = depth; d > 0 && depth - d < 64; --d) {
    if (stack[d - 1] == (uintptr_t)this_fn) {
      depth = d - 1;
      return;
    }
  }
}
