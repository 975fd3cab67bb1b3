/* What the scan floors share: their list of paths and their output. The including file
 * defines paths, pathCount and outputLock. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads the list `name`, package paths separated by NUL bytes, into paths and pathCount; 0
 * when the file cannot be read. */
static int readPathList(const char* name) {
  FILE* list = fopen(name, "rb");
  if (list == NULL) return 0;
  char* text = NULL;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, list)) > 0) fwrite(chunk, 1, got, memory);
  fclose(memory);
  fclose(list);
  for (size_t i = 0; i < size; ++i) pathCount += text[i] == '\0';
  paths = malloc((pathCount + 1) * sizeof *paths);
  if (paths == NULL) return 0;
  size_t count = 0;
  for (size_t start = 0, i = 0; i < size; ++i) {
    if (text[i] == '\0') {
      paths[count++] = text + start;
      start = i + 1;
    }
  }
  return 1;
}

static void flush(char* buffer, size_t* used) {
  pthread_mutex_lock(&outputLock);
  write(1, buffer, *used);
  pthread_mutex_unlock(&outputLock);
  *used = 0;
}

/* Adds a file's short line to a thread's buffer of `size` bytes, written out 64 KiB at a time. */
static void addLine(char* buffer, size_t size, size_t* used, int ok) {
  static const char kOk[] = "{\"error\":null,\"result\":{}}\n";
  static const char kFailed[] = "{\"error\":\"failed\",\"result\":null}\n";
  const char* line = ok ? kOk : kFailed;
  size_t length = strlen(line);
  if (*used + length > size) flush(buffer, used);
  memcpy(buffer + *used, line, length);
  *used += length;
}
