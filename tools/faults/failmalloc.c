/* Fault injection for tools/faults/run.py, loaded with LD_PRELOAD.
 *
 * C allocations: while armed, every malloc, calloc, realloc and aligned
 * allocation of the process is counted, and the one numbered `fail_at`
 * (1-based) returns NULL with errno ENOMEM; 0 only counts. Nothing is counted
 * while disarmed, so the count is that of the armed stretch alone.
 *
 * Python allocations: faults_count_python(1) wraps the interpreter's three
 * allocator domains with a counter (called with the GIL held, through
 * ctypes.PyDLL); _testcapi.set_nomemory then wraps the counter, so what is
 * counted is every allocation that got through.
 *
 * Crashes: faults_install_backtrace() installs handlers that print the C
 * stack of a fatal signal to stderr. faulthandler, enabled afterwards, prints
 * the Python stack first and then hands the signal on to them.
 */
#define _GNU_SOURCE
#include <Python.h>

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_int armed;
static atomic_long counted;
static atomic_long fired;
static long fail_at;

static int fault_here(void) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
  long n = atomic_fetch_add(&counted, 1) + 1;
  if (n != fail_at) return 0;
  atomic_store(&fired, 1);
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fault_here() ? NULL : __libc_malloc(size); }
void* calloc(size_t n, size_t size) { return fault_here() ? NULL : __libc_calloc(n, size); }
void* realloc(void* p, size_t size) { return fault_here() ? NULL : __libc_realloc(p, size); }
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t size) {
  return fault_here() ? NULL : __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }
int posix_memalign(void** out, size_t align, size_t size) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  if (fault_here()) return ENOMEM;
  void* p = __libc_memalign(align, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void faults_arm(long k) {
  fail_at = k;
  atomic_store(&counted, 0);
  atomic_store(&fired, 0);
  atomic_store(&armed, 1);
}

/* Disarms; the number of allocations counted while armed. */
long faults_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&counted);
}

int faults_fired(void) { return (int)atomic_load(&fired); }

/* --- Python allocations ------------------------------------------------- */

static PyMemAllocatorEx saved[3];
static long python_count;
static int python_counting;
static const PyMemAllocatorDomain kDomains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                 PYMEM_DOMAIN_OBJ};

static void* count_malloc(void* ctx, size_t size) {
  PyMemAllocatorEx* a = ctx;
  void* p = a->malloc(a->ctx, size);
  if (p != NULL) python_count++;
  return p;
}

static void* count_calloc(void* ctx, size_t n, size_t size) {
  PyMemAllocatorEx* a = ctx;
  void* p = a->calloc(a->ctx, n, size);
  if (p != NULL) python_count++;
  return p;
}

static void* count_realloc(void* ctx, void* old, size_t size) {
  PyMemAllocatorEx* a = ctx;
  void* p = a->realloc(a->ctx, old, size);
  if (p != NULL) python_count++;
  return p;
}

static void count_free(void* ctx, void* p) {
  PyMemAllocatorEx* a = ctx;
  a->free(a->ctx, p);
}

/* 1: start counting from zero; 0: stop. The count so far. */
long faults_count_python(int on) {
  if (on && !python_counting) {
    python_count = 0;
    for (int d = 0; d < 3; ++d) {
      PyMem_GetAllocator(kDomains[d], &saved[d]);
      PyMemAllocatorEx hook = {&saved[d], count_malloc, count_calloc, count_realloc, count_free};
      PyMem_SetAllocator(kDomains[d], &hook);
    }
    python_counting = 1;
  } else if (!on && python_counting) {
    for (int d = 0; d < 3; ++d) PyMem_SetAllocator(kDomains[d], &saved[d]);
    python_counting = 0;
  }
  return python_count;
}

/* --- crashes ------------------------------------------------------------ */

static const int kFatal[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

static void print_stack(int sig) {
  static const char head[] = "\nC stack (innermost first):\n";
  void* frames[64];
  int n = backtrace(frames, 64);
  if (write(2, head, sizeof head - 1) < 0) {}
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}

void faults_install_backtrace(void) {
  void* warm[1];
  backtrace(warm, 1);  /* loads libgcc now, not inside the handler */
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = print_stack;
    sa.sa_flags = SA_NODEFER;
    sigaction(kFatal[i], &sa, NULL);
  }
}
