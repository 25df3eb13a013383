/* Holds Wine's desktop open for a whole test run. Wine ends its desktop
 * process about two seconds after the last program that used it exits, and
 * the next such program then waits about ten seconds for a new one; while
 * this program lives, every test program finds the desktop up. It shows no
 * window, so it never becomes the foreground window. scripts/wine-run starts
 * it after wineboot and ends it when the run is over. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  /* The first call waits until Wine's desktop process is up; the line tells
   * wine-run that programs may start now. */
  if (!GetDesktopWindow()) return 1;
  puts("ready");
  fflush(stdout);
  for (;;) Sleep(60 * 1000);
}
