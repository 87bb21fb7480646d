--TEST--
vesk.jit_cache_limit caps the JIT cache, which phpinfo reports beside the storage
--INI--
vesk.install_dir={PWD}/install/basic
vesk.jit_cache_limit=64K
--FILE--
<?php
var_dump(system("echo vesk-harmless"));
ob_start();
phpinfo(INFO_MODULES);
preg_match('/^JIT cache => (\d+) bytes, (\d+) patterns, limit (\d+)$/m', ob_get_clean(), $row);
// The rules of the call ran on the JIT, within the limit given.
var_dump($row[1] > 0 && $row[1] <= 65536, $row[2] > 0, $row[3]);
?>
--EXPECTF--
vesk-harmless
string(13) "vesk-harmless"
bool(true)
bool(true)
string(5) "65536"
