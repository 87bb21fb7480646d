--TEST--
Without a storage the module judges nothing, and says so once at module start and in phpinfo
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
preg_match_all('/^(Storage|Protection|Attach result|Hooked functions) => .*$/m', ob_get_clean(), $rows);
echo implode("\n", $rows[0]), "\n";
echo file_get_contents(__DIR__ . "/no_storage.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/no_storage.log");
?>
--EXPECTF--
vesk-forbidden
string(14) "vesk-forbidden"
after-decode
string(12) "after-decode"
Storage => not attached
Protection => off
Attach result => no storage: no .rules under %sinstall/empty/ (nor sigs/PA_RULES_VERSION/.rules)
Hooked functions => 0
[%s] vesk: protection off: no storage: no .rules under %sinstall/empty/ (nor sigs/PA_RULES_VERSION/.rules); nothing is judged
