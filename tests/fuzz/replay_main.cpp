// Runs a fuzz target over the files named on the command line (directories
// are walked one level deep), so the committed corpus replays without
// libFuzzer. Fails when it found nothing to replay.

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

void collect(const char *path, std::vector<std::string> *files)
{
    if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        files->push_back(path);
        return;
    }
    GDir *dir = g_dir_open(path, 0, NULL);
    if (dir == NULL)
        return;
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(dir))
        names.push_back(std::string(path) + "/" + name);
    g_dir_close(dir);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], &files);

    int replayed = 0;
    for (const auto &file : files) {
        g_autofree gchar *data = NULL;
        gsize size = 0;
        g_autoptr(GError) error = NULL;
        if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
            fprintf(stderr, "cannot read %s: %s\n", file.c_str(), error->message);
            return 1;
        }
        printf("replaying %s (%zu bytes)\n", file.c_str(), (size_t)size);
        fflush(stdout);
        LLVMFuzzerTestOneInput((const uint8_t *)data, size);
        replayed++;
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
