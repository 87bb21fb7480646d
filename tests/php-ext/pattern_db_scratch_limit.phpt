--TEST--
A version-2 pattern database that needs more scanning space than vesk.pd_scratch_limit is refused
--INI--
vesk.install_dir={PWD}/install/v2
vesk.pd_scratch_limit=1024
error_log={PWD}/pattern_db_scratch_limit.log
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
preg_match_all('/^(Storage|Hooked functions) => .*$/m', ob_get_clean(), $rows);
echo implode("\n", $rows[0]), "\n";
var_dump(system("echo vesk-v2-forbidden"));
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/pattern_db_scratch_limit.log");
?>
--EXPECT--
Storage => not attached
Hooked functions => 0
vesk-v2-forbidden
string(17) "vesk-v2-forbidden"
