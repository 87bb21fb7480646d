--TEST--
Without a storage the module hooks nothing and stays out of the way
--INI--
vesk.install_dir={PWD}/install/empty
error_log={PWD}/no_storage.log
--FILE--
<?php
var_dump(system("echo vesk-forbidden"));
base64_decode("aGk=");
var_dump(system("echo after-decode"));
ob_start();
phpinfo(INFO_MODULES);
preg_match_all('/^(Storage|Hooked functions) => .*$/m', ob_get_clean(), $rows);
echo implode("\n", $rows[0]), "\n";
var_dump(file_exists(__DIR__ . "/no_storage.log"));
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/no_storage.log");
?>
--EXPECT--
vesk-forbidden
string(14) "vesk-forbidden"
after-decode
string(12) "after-decode"
Storage => not attached (result 2)
Hooked functions => 0
bool(false)
