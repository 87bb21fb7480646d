dnl The demonstration module of the vesk runtime. Build it with
dnl   phpize && ./configure && make
dnl with the runtime installed where pkg-config finds "vesk-runtime" (set PKG_CONFIG_PATH
dnl for an installation under a prefix of your own).

PHP_ARG_ENABLE([vesk],
  [whether to enable the vesk rule runtime module],
  [AS_HELP_STRING([--enable-vesk], [Enable the vesk rule runtime module])],
  [yes])

if test "$PHP_VESK" != "no"; then
  dnl The runtime keeps its attach and request state per process, without locks: a
  dnl thread-safe PHP would share it between concurrent requests.
  if test "$PHP_THREAD_SAFETY" = "yes"; then
    AC_MSG_ERROR([the vesk runtime serves one request per process; use a non-thread-safe PHP])
  fi

  PKG_CHECK_MODULES([VESK_RUNTIME], [vesk-runtime])
  PHP_EVAL_INCLINE([$VESK_RUNTIME_CFLAGS])
  dnl Adds the library directory to the run-time search path too, so a module built
  dnl against a private installation loads without LD_LIBRARY_PATH.
  PHP_EVAL_LIBLINE([$VESK_RUNTIME_LIBS], [VESK_SHARED_LIBADD])
  PHP_SUBST([VESK_SHARED_LIBADD])

  PHP_NEW_EXTENSION([vesk], [vesk.c vesk_include.c vesk_log.c], [$ext_shared])
fi
