// The few SELinux steps the emulated device needs and busybox cannot do.
// Built static, so that it runs before anything in the device is labelled.
//   zarn-selinux load POLICY                   load a binary policy (in one write)
//   zarn-selinux label CONTEXT PATH...         set the files' labels
//   zarn-selinux filecon FILE_CONTEXTS PATH TYPE   the label file_contexts gives
//                                                  PATH (TYPE: file dir sock chr)
//   zarn-selinux propcon PROPERTY_CONTEXTS NAME    the property's label
//   zarn-selinux create SCONTEXT TCONTEXT CLASS    the label of what SCONTEXT
//                                                  creates from TCONTEXT (an exec:
//                                                  class process)
//   zarn-selinux context PID                   a process's label
#include <errno.h>
#include <fcntl.h>
#include <selinux/label.h>
#include <selinux/selinux.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static int fail(const char *what, const char *arg) {
  fprintf(stderr, "zarn-selinux: %s %s: %s\n", what, arg, strerror(errno));
  return 1;
}

static int load(const char *path) {
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fail("cannot open", path);
  char *data = malloc((size_t)st.st_size);
  ssize_t got = 0;
  while (data != NULL && got < st.st_size) {
    const ssize_t n = read(fd, data + got, (size_t)(st.st_size - got));
    if (n <= 0) return fail("cannot read", path);
    got += n;
  }
  close(fd);
  // The kernel takes a policy only whole, in a single write.
  const int load_fd = open("/sys/fs/selinux/load", O_WRONLY);
  if (load_fd < 0) return fail("cannot open", "/sys/fs/selinux/load");
  if (write(load_fd, data, (size_t)got) != got) return fail("load failed for", path);
  close(load_fd);
  return 0;
}

static int label(const char *context, char **paths, int count) {
  for (int i = 0; i < count; ++i) {
    if (lsetxattr(paths[i], "security.selinux", context, strlen(context) + 1, 0) != 0) {
      return fail("cannot label", paths[i]);
    }
  }
  return 0;
}

static int filecon(const char *contexts, const char *path, const char *type) {
  static const struct {
    const char *name;
    mode_t mode;
  } types[] = {{"file", S_IFREG}, {"dir", S_IFDIR}, {"sock", S_IFSOCK}, {"chr", S_IFCHR}};
  mode_t mode = 0;
  for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); ++i) {
    if (strcmp(type, types[i].name) == 0) mode = types[i].mode;
  }
  struct selinux_opt options[] = {{SELABEL_OPT_PATH, contexts}};
  struct selabel_handle *handle = selabel_open(SELABEL_CTX_FILE, options, 1);
  char *context = NULL;
  if (handle == NULL) return fail("cannot read", contexts);
  if (mode == 0 || selabel_lookup_raw(handle, &context, path, (int)mode) != 0) {
    return fail("no label for", path);
  }
  puts(context);
  return 0;
}

// As the property service: an exact entry, else the longest prefix.
static int propcon(const char *contexts, const char *name) {
  FILE *in = fopen(contexts, "r");
  if (in == NULL) return fail("cannot read", contexts);
  char line[1024], best[256] = "";
  size_t best_length = 0;
  int exact_found = 0;
  while (fgets(line, sizeof(line), in) != NULL) {
    char key[512], context[256], exact[16] = "";
    if (line[0] == '#' || sscanf(line, "%511s %255s %15s", key, context, exact) < 2) continue;
    const size_t length = strlen(key);
    const int exact_entry = strcmp(exact, "exact") == 0;
    if (exact_entry ? strcmp(key, name) == 0 : strncmp(key, name, length) == 0) {
      if (exact_found || (!exact_entry && length <= best_length)) continue;
      snprintf(best, sizeof(best), "%s", context);
      best_length = length;
      exact_found = exact_entry;
    }
  }
  fclose(in);
  if (best[0] == '\0') return fail("no label for", name);
  puts(best);
  return 0;
}

static int create(const char *scontext, const char *tcontext, const char *class_name) {
  char *context = NULL;
  const security_class_t class_id = string_to_security_class(class_name);
  if (class_id == 0 || security_compute_create_raw(scontext, tcontext, class_id, &context) != 0) {
    return fail("cannot compute for", class_name);
  }
  puts(context);
  return 0;
}

static int context_of(const char *pid) {
  char *context = NULL;
  if (getpidcon_raw(atoi(pid), &context) != 0) return fail("no context for", pid);
  puts(context);
  return 0;
}

int main(int argc, char **argv) {
  const char *command = argc > 1 ? argv[1] : "";
  if (strcmp(command, "load") == 0 && argc == 3) return load(argv[2]);
  if (strcmp(command, "label") == 0 && argc >= 4) return label(argv[2], argv + 3, argc - 3);
  if (strcmp(command, "filecon") == 0 && argc == 5) return filecon(argv[2], argv[3], argv[4]);
  if (strcmp(command, "propcon") == 0 && argc == 4) return propcon(argv[2], argv[3]);
  if (strcmp(command, "create") == 0 && argc == 5) return create(argv[2], argv[3], argv[4]);
  if (strcmp(command, "context") == 0 && argc == 3) return context_of(argv[2]);
  fprintf(stderr,
          "usage: zarn-selinux load POLICY | label CONTEXT PATH... | filecon FILE_CONTEXTS PATH "
          "TYPE | propcon PROPERTY_CONTEXTS NAME | create SCONTEXT TCONTEXT CLASS | context PID\n");
  return 2;
}
