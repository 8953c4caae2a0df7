#!/bin/sh
# Lists every POSIX or Win32 (or macOS) header and call found outside src/platform: the layers above
# it reach the operating system only through src/platform's headers. Exits 1 when it finds one.
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 2
headers='#include <(unistd|fcntl|pwd|poll|signal|termios|spawn|dirent|dlfcn|pthread|windows|winsock2|wincred|io|sys/[a-z_]+|netinet/[a-z_]+|arpa/inet|netdb|mach-o/[a-z_]+|CoreFoundation/[A-Za-z]+|Security/[A-Za-z]+)\.h>'
calls='\b(mkstemp|mkdtemp|fsync|fchmod|gettid|getpid|getuid|getpwuid|isatty|tcgetattr|tcsetattr|sigaction|signal|kill|killpg|setenv|unsetenv|_putenv_s|_wputenv_s|_wgetenv|SetDllDirectoryW|CreateFileW|CreateProcessW|GetModuleFileNameW|_NSGetExecutablePath|setsockopt|socket|bind|access|readlink|open|close|write|read|pipe|pipe2|poll|fork|execv|execvp|_exit|unlink|rename|mkdir|flock|posix_spawnp?|localtime_r|localtime_s|gmtime_r|strerror_r|realpath|getcwd|chdir|dup2?|popen|usleep)\(|/proc/self'
found=$(grep -rnE "$headers|$calls" src --include='*.cpp' --include='*.h' |
  grep -v '^src/platform/' |
  grep -vE '^[^:]+:[0-9]+:\s*//' |
  grep -vE '([A-Za-z0-9_]::|\.|->)(open|close|write|read|rename|bind|signal|access|kill|poll|socket|pipe)\(')
if [ -n "$found" ]; then
  echo "Operating-system calls outside src/platform:"
  echo "$found"
  exit 1
fi
echo "No POSIX, Win32 or macOS call outside src/platform."
