// Linked into an instrumented build (-finstrument-functions-after-inlining):
// notes each function the first time it runs and writes them, in that order,
// as offsets into the program's image, one hexadecimal number per line, to
// the file named by VORN_LINK_ORDER_OUT. The code of the static libraries is
// not instrumented, so the code pages that run are noted as well: every page
// of the image's code starts inaccessible, and the first fault on each is
// written down (offset, to VORN_LINK_ORDER_OUT.pages) and lets it run. The
// files are rewritten every second and at exit, so a program that is killed
// still leaves what it ran.
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/syscall.h>

// Outside the code segment that is traced, so that it never faults itself.
#define NO_TRACE __attribute__((no_instrument_function, section("vorn_record_text")))
enum { kBits = 20, kSlots = 1 << kBits };

static _Atomic uintptr_t seen[kSlots];
static _Atomic uintptr_t order[kSlots];
static atomic_size_t count;
static uintptr_t bias;
static const char* out_path;

// The traced segments (code, and read-only data when VORN_LINK_ORDER_DATA
// is set), and their pages in the order they were first touched.
static uintptr_t code_begin, code_end, data_begin, data_end;
static _Atomic uintptr_t page_order[kSlots];
static atomic_size_t page_count;
static atomic_uchar page_seen[kSlots];
static atomic_uchar data_seen[kSlots];
static _Atomic uintptr_t data_order[kSlots];
static atomic_size_t data_count;
extern char __start_vorn_record_text[], __stop_vorn_record_text[];

NO_TRACE void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  const uintptr_t a = (uintptr_t)fn;
  size_t h = (size_t)(((uint64_t)a * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  for (;;) {
    uintptr_t cur = atomic_load_explicit(&seen[h], memory_order_relaxed);
    if (cur == a) return;
    if (cur == 0) {
      if (atomic_compare_exchange_strong(&seen[h], &cur, a)) {
        const size_t i = atomic_fetch_add(&count, 1);
        if (i < kSlots) atomic_store_explicit(&order[i], a, memory_order_release);
        return;
      }
      if (cur == a) return;
    }
    h = (h + 1) & (kSlots - 1);
  }
}

NO_TRACE void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}

NO_TRACE static void write_list(const char* suffix, _Atomic uintptr_t* list, atomic_size_t* n_in) {
  char path[4096], tmp[4096];
  snprintf(path, sizeof path, "%s%s", out_path, suffix);
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (f == NULL) return;
  size_t n = atomic_load(n_in);
  if (n > kSlots) n = kSlots;
  for (size_t i = 0; i < n; i++) {
    const uintptr_t a = atomic_load_explicit(&list[i], memory_order_acquire);
    if (a != 0) fprintf(f, "%lx\n", (unsigned long)(a - bias));
  }
  fclose(f);
  rename(tmp, path);
}

NO_TRACE static void dump(void) {
  if (out_path == NULL) return;
  write_list("", order, &count);
  write_list(".pages", page_order, &page_count);
  if (data_end > data_begin) write_list(".data", data_order, &data_count);
}

// mprotect without the PLT, whose page may be one of those not yet allowed.
NO_TRACE static long allow(uintptr_t page, long prot) {
  long rc;
  __asm__ volatile("syscall"
                   : "=a"(rc)
                   : "0"((long)SYS_mprotect), "D"(page), "S"(4096L), "d"(prot)
                   : "rcx", "r11", "memory");
  return rc;
}

NO_TRACE static void note(uintptr_t page, uintptr_t begin, atomic_uchar* seen_pages, _Atomic uintptr_t* list,
                          atomic_size_t* n) {
  const size_t index = (page - begin) / 4096;
  if (index < kSlots && !atomic_exchange(&seen_pages[index], 1)) {
    const size_t i = atomic_fetch_add(n, 1);
    if (i < kSlots) atomic_store_explicit(&list[i], page, memory_order_release);
  }
}

NO_TRACE static void on_fault(int sig, siginfo_t* info, void* context) {
  (void)context;
  const uintptr_t a = (uintptr_t)info->si_addr;
  const uintptr_t page = a & ~(uintptr_t)4095;
  if (a >= code_begin && a < code_end) {
    note(page, code_begin, page_seen, page_order, &page_count);
    if (allow(page, PROT_READ | PROT_EXEC) == 0) return;
  } else if (a >= data_begin && a < data_end) {
    note(page, data_begin, data_seen, data_order, &data_count);
    if (allow(page, PROT_READ) == 0) return;
  }
  // A real fault: let it end the program as it would have.
  signal(sig, SIG_DFL);
}

// A thread that blocks SIGSEGV (the asio pools block every signal while they
// start their threads, which inherit that mask) would be ended by its first
// fault on a code page instead of noting it: the program's own calls to
// block signals leave SIGSEGV, and the C library's internal signals, out.
NO_TRACE static const sigset_t* without_segv(int how, const sigset_t* set, sigset_t* copy) {
  if (set == NULL || how == SIG_UNBLOCK) return set;
  *copy = *set;
  copy->__val[0] &= ~((1UL << (SIGSEGV - 1)) | (1UL << 31) | (1UL << 32));
  return copy;
}

NO_TRACE int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  sigset_t copy;
  const long rc = syscall(SYS_rt_sigprocmask, how, without_segv(how, set, &copy), old, _NSIG / 8);
  return rc == 0 ? 0 : errno;
}

NO_TRACE int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  sigset_t copy;
  return (int)syscall(SYS_rt_sigprocmask, how, without_segv(how, set, &copy), old, _NSIG / 8);
}

// The program's load address and its code segment (the first object is the
// program itself).
NO_TRACE static int program_image(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
      code_begin = (info->dlpi_addr + ph->p_vaddr + 4095) & ~(uintptr_t)4095;
      code_end = (info->dlpi_addr + ph->p_vaddr + ph->p_memsz) & ~(uintptr_t)4095;
    }
  }
  return 1;
}

// Every page of the code segment but the recorder's own is made
// inaccessible; the first fault on each allows it again.
NO_TRACE static void trace_pages(void) {
  if (code_end <= code_begin) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigaction(SIGSEGV, &sa, NULL);
  const uintptr_t keep_begin = (uintptr_t)__start_vorn_record_text & ~(uintptr_t)4095;
  const uintptr_t keep_end = ((uintptr_t)__stop_vorn_record_text + 4095) & ~(uintptr_t)4095;
  if (keep_begin > code_begin) mprotect((void*)code_begin, keep_begin - code_begin, PROT_NONE);
  if (code_end > keep_end) mprotect((void*)keep_end, code_end - keep_end, PROT_NONE);
  // Read-only data as offsets "begin-end" (hexadecimal) into the image. Only
  // for a look at the data: a system call handed a pointer into a page not
  // yet allowed fails (EFAULT) instead of faulting.
  const char* data = getenv("VORN_LINK_ORDER_DATA");
  unsigned long begin = 0, end = 0;
  if (data != NULL && sscanf(data, "%lx-%lx", &begin, &end) == 2 && end > begin) {
    data_begin = (bias + begin + 4095) & ~(uintptr_t)4095;
    data_end = (bias + end) & ~(uintptr_t)4095;
    mprotect((void*)data_begin, data_end - data_begin, PROT_NONE);
  }
}

NO_TRACE static void* dumper(void* arg) {
  (void)arg;
  for (;;) {
    sleep(1);
    dump();
  }
  return NULL;
}

__attribute__((constructor(101))) NO_TRACE static void start(void) {
  dl_iterate_phdr(program_image, NULL);
  out_path = getenv("VORN_LINK_ORDER_OUT");
  if (out_path == NULL) return;
  atexit(dump);
  trace_pages();
  pthread_t t;
  if (pthread_create(&t, NULL, dumper, NULL) == 0) pthread_detach(t);
}
