/* A libcurl.so.4 that reports version 7.84.0: too old for the remote reader, which must then
 * refuse it before calling anything else. Only the leading members of libcurl's version
 * record, as its ABI lays them out, are filled in. */
struct VersionRecord {
  int age;
  const char* version;
  unsigned int versionNumber;
  const char* rest[16];
};

struct VersionRecord* curl_version_info(int stamp) {
  static struct VersionRecord record = {0, "7.84.0", 0x075400, {0}};
  (void)stamp;
  return &record;
}
