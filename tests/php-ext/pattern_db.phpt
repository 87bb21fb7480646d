--TEST--
With a version-2 pattern database the calls are judged by it
--INI--
vesk.install_dir={PWD}/install/v2
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
preg_match_all('/^(Storage|Hooked functions) => .*$/m', ob_get_clean(), $rows);
echo implode("\n", $rows[0]), "\n";
var_dump(system("echo vesk-harmless"));
var_dump(system("echo vesk-v2-forbidden"));
// The call history in the pattern database form: decode, then command.
var_dump(system("echo before-decode"));
base64_decode("aGk=");
var_dump(system("echo after-decode"));
?>
--EXPECTF--
Storage => pattern database
Hooked functions => 2
vesk-harmless
string(13) "vesk-harmless"
vesk: rule=2001 action=block description="Forbidden command (pattern database)" function=system script=%spattern_db.php line=7 param="echo vesk-v2-forbidden"

Warning: system(): Call refused by rule 2001 (Forbidden command (pattern database)) in %s on line %d
bool(false)
before-decode
string(13) "before-decode"
vesk: rule=2002 action=block description="Decoded text run as a command (pattern database)" function=system script=%spattern_db.php line=11 param="echo after-decode"

Warning: system(): Call refused by rule 2002 (Decoded text run as a command (pattern database)) in %s on line %d
bool(false)
