#pragma once

#include <string>

namespace tarsel {

// Root of every error the program raises on purpose. Each error carries its message exactly as
// the user is shown it, the name of its class (the last-resort box names it) and the address of
// the code that raised it.
class Exception {
public:
    explicit Exception(std::string message);
    virtual ~Exception() = default;

    const std::string& Message() const { return message_; }
    // Where the message names a file by a path that is not the user's (one the program gave the
    // engine), the user's path takes its place.
    void ReplaceInMessage(const std::string& from, const std::string& to);
    virtual const char* ClassName() const { return "Exception"; }
    // Code address inside the function that constructed the error.
    const void* RaiseAddress() const { return raiseAddress_; }

private:
    std::string message_;
    const void* raiseAddress_;
};

#define TARSEL_ERROR_CLASS(Name, Base)                                                             \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
        const char* ClassName() const override { return #Name; }                                   \
    }

// Errors of the database service components. Server errors carry the SQL code and the engine's
// first error code besides the joined message texts.
class EIBError : public Exception {
public:
    EIBError(std::string message, long sqlCode = 0, long ibErrorCode = 0);
    const char* ClassName() const override { return "EIBError"; }
    long SQLCode() const { return sqlCode_; }
    long IBErrorCode() const { return ibErrorCode_; }

private:
    long sqlCode_;
    long ibErrorCode_;
};

TARSEL_ERROR_CLASS(EIBClientError, EIBError);
TARSEL_ERROR_CLASS(EIBInterBaseError, EIBError);
TARSEL_ERROR_CLASS(EIBInterBaseRoleError, EIBInterBaseError);
TARSEL_ERROR_CLASS(EConvertError, Exception);
TARSEL_ERROR_CLASS(EOSError, Exception);
TARSEL_ERROR_CLASS(EFOpenError, Exception);
TARSEL_ERROR_CLASS(EComboEditError, Exception);
TARSEL_ERROR_CLASS(EHelpSystemError, Exception);

} // namespace tarsel
